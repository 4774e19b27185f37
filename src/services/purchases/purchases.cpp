#include "services/purchases/purchases.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>
#include <variant>

#include "models/derived.h"
#include "models/logs.h"
#include "models/money_ledger.h"
#include "models/rule_text.h"
#include "models/stock_sales.h"
#include "models/tenancy.h"
#include "platform/orm/key_slices.h"
#include "platform/text/said.h"
#include "services/stock/ledger.h"
#include "services/transaction.h"

namespace kov::services::purchases {
namespace {

using models::FinancialInstrument;
using models::Product;
using models::PurchaseExpense;
using models::PurchaseExpenseItem;
using models::Supplier;
using stock::MovementFields;

constexpr double kPaidTolerance = 0.001;
constexpr double kQuantityTolerance = 0.0001;
constexpr const char* kLive = "COALESCE(deleted, 0) = 0";

// Rounded to `decimals` decimals from the exact binary value, a tie going to the even digit.
double round_to(double value, int decimals) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return std::strtod(buf, nullptr);
}

// At most six significant digits, no trailing zeros: "+2" and "48 pcs" in the texts.
std::string general(double value) {
  if (value == 0) value = 0.0;  // no "-0"
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", value);
  return buf;
}

std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

// The actor's store, branch and till on a record the operation writes.
template <class T>
void stamp(T& record, const Actor& actor) {
  record.store_uuid = actor.store_uuid;
  record.branch_uuid = actor.branch_uuid;
  record.device_uuid = non_empty(actor.device_uuid);
}

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? separator : "") + parts[i];
  return out;
}

orm::Date today_utc() {
  return std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(models::utcnow())};
}

template <class T>
orm::Query<T> store_rows(orm::Session& session, const Store& store) {
  auto q = session.query<T>();
  if (store)
    q.where("(store_uuid = :scope_store OR store_uuid IS NULL)", {{"scope_store", *store}});
  else
    q.where("0");
  return q;
}

std::vector<std::shared_ptr<PurchaseExpenseItem>> all_lines(orm::Session& session,
                                                            const std::string& purchase) {
  return session.query<PurchaseExpenseItem>()
      .where("purchase_uuid = :p", {{"p", purchase}})
      .order_by("rowid")
      .all();
}

// The purchase read within the caller's write turn: the values stored now, whatever copy a page
// read before.
std::shared_ptr<PurchaseExpense> locked_purchase(orm::Session& session, const Actor& actor,
                                                 const std::string& uuid) {
  return find_purchase(session, actor.store_uuid, uuid);
}

Refusal not_found() { return refuse(RefusalKind::not_found, "Purchase not found."); }

// Runs the writing part of an operation inside the caller's write turn: stock that is not there (or a
// number the ledger cannot take) is refused as an invalid value; any other failure propagates. The
// turn rolls either back.
template <class T, class F>
Outcome<T> guarded(F&& write) {
  try {
    return write();
  } catch (const std::invalid_argument& e) {
    return refuse(std::string("Invalid value: ") + text::shown_text(e, "the stock could not be changed."));
  }
}

// How many merges a supplier may have gone through before the one that stands: a till that gave way
// twice (its supplier merged into one that was then merged itself) is two.
constexpr int kMergeHops = 16;

// The supplier an order may name: the one a merge of two of the store's suppliers kept in place of the
// one sent, followed through later merges, as the merge re-pointed every other reference; or, with no
// merge leading to a supplier the till holds, the supplier row of that uuid itself (a deleted one too,
// as a purchase keeps naming who delivered it). Only the store's own suppliers count, and those written
// before rows carried a store: another store's supplier is refused as one the till does not hold.
// Refused when neither leads to such a supplier row; no supplier sent is no supplier.
Outcome<std::optional<std::string>> order_supplier(orm::Session& session, const Store& store,
                                                   const std::optional<std::string>& sent) {
  if (!sent || sent->empty()) return std::optional<std::string>();
  std::vector<std::string> chain{*sent};
  std::set<std::string> seen{*sent};
  while (chain.size() <= kMergeHops) {
    auto merge = store_rows<models::RecordMerge>(session, store)
                     .where("table_name = :t AND gave_way_uuid = :u",
                            {{"t", Supplier::orm_table().name()}, {"u", chain.back()}})
                     .where(kLive)
                     .order_by("rowid")
                     .first();
    if (!merge || merge->kept_uuid.empty() || !seen.insert(merge->kept_uuid).second) break;
    chain.push_back(merge->kept_uuid);
  }
  for (auto uuid = chain.rbegin(); uuid != chain.rend(); ++uuid) {
    auto held = session.query<Supplier>().where("uuid = :u", {{"u", *uuid}});
    if (store) held.where("(store_uuid = :s OR store_uuid IS NULL OR store_uuid = '')", {{"s", *store}});
    if (held.count() > 0) return std::optional<std::string>(*uuid);
  }
  return refuse("Supplier not found: choose the supplier again.");
}

// One line of an order, checked, with its product and derived values.
struct CheckedLine {
  const LineInput* input = nullptr;
  std::shared_ptr<Product> product;
  double base_quantity = 0.0;
  double cost_per_base = 0.0;
  double line_total = 0.0;
};

struct Order {
  std::vector<CheckedLine> lines;
  double running_total = 0.0;
};

// Checks every line in order; the first failing line gives the refusal. `cost_decimals` is how the
// cost of one base unit is rounded when it is derived. Nothing is written.
std::variant<Order, Refusal> check_lines(orm::Session& session, const Store& store,
                                         const std::vector<LineInput>& lines, int cost_decimals) {
  Order order;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const LineInput& in = lines[i];
    const std::string n = "Item " + std::to_string(i + 1) + ": ";
    if (!non_empty(in.product_uuid)) return refuse(n + "product is required.");
    if (in.quantity <= 0) return refuse(n + "quantity must be positive.");
    if (in.unit_cost < 0) return refuse(n + "unit cost cannot be negative.");
    // A unit of no base units would record a line that moves no stock, and a negative one would take
    // stock away under a purchase.
    if (in.quantity_per_unit <= 0) return refuse(n + "quantity per unit must be greater than 0");
    CheckedLine line;
    line.input = &in;
    line.product = store_rows<Product>(session, store).where("uuid = :u", {{"u", *in.product_uuid}}).first();
    if (!line.product) return refuse(RefusalKind::not_found, n + "product not found.");
    line.base_quantity = round_to(in.quantity * in.quantity_per_unit, 3);
    line.cost_per_base = in.unit_cost_per_base > 0
                             ? in.unit_cost_per_base
                             : round_to(in.unit_cost / in.quantity_per_unit, cost_decimals);
    line.line_total = round_to(in.quantity * in.unit_cost, 2);
    // Numbers that each read can still multiply past what a double holds; the ledger would refuse the
    // stock change without saying which line or field it came from.
    if (!std::isfinite(line.base_quantity)) return refuse(n + "quantity is too large.");
    if (!std::isfinite(line.cost_per_base)) return refuse(n + "unit cost per base unit is too large.");
    if (!std::isfinite(line.line_total)) return refuse(n + "line total is too large.");
    order.running_total += line.line_total;
    if (!std::isfinite(order.running_total)) return refuse("The order's total is too large.");
    order.lines.push_back(std::move(line));
  }
  return order;
}

// Writes the line's quantities, unit and costs into a stored line.
void fill_line(PurchaseExpenseItem& item, const CheckedLine& line) {
  item.quantity = line.input->quantity;
  item.quantity_per_unit = line.input->quantity_per_unit;
  item.quantity_base_units = line.base_quantity;
  item.unit_name = line.input->unit_name;
  item.unit_cost = line.input->unit_cost;
  item.unit_cost_per_base = line.cost_per_base;
  item.line_total = line.line_total;
}

// A new line of the purchase, of the actor's store, branch and till; `previous_cost` is the product's
// cost price before the line.
void add_line(orm::Session& session, const Actor& actor, const std::string& purchase_uuid,
              const CheckedLine& line, double previous_cost) {
  auto item = std::make_shared<PurchaseExpenseItem>();
  item->purchase_uuid = purchase_uuid;
  item->product_uuid = line.product->uuid;
  fill_line(*item, line);
  item->previous_unit_cost = previous_cost;
  stamp(*item, actor);
  session.add(item);
}

struct Totals {
  double total = 0.0, paid = 0.0, balance = 0.0;
  std::string status;
};

Totals totals_of(double running_total, double paid_requested) {
  Totals t;
  t.total = round_to(running_total, 2);
  t.paid = std::min(round_to(paid_requested, 2), t.total);
  t.balance = round_to(t.total - t.paid, 2);
  if (t.balance <= kPaidTolerance) {
    t.status = "paid";
    t.balance = 0.0;
  } else {
    t.status = t.paid <= 0 ? "unpaid" : "partial";
  }
  return t;
}

void apply_totals(PurchaseExpense& purchase, const Totals& t) {
  purchase.total_amount = t.total;
  purchase.amount_paid = t.paid;
  purchase.balance = t.balance;
  purchase.payment_status = t.status;
}

// Applies the line's selling price to the product when it is above 0; answers the price after it.
double apply_selling_price(Product& product, const std::optional<double>& sent) {
  if (sent && *sent > 0) product.selling_price = *sent;
  return product.selling_price.value_or(0.0);
}

std::string creditor_name(orm::Session& session, const std::optional<std::string>& supplier_uuid) {
  const std::string name = supplier_name(session, supplier_uuid);
  return name.empty() ? "Supplier" : name;
}

std::shared_ptr<FinancialInstrument> new_supplier_debt(orm::Session& session, const Actor& actor,
                                                       double balance, orm::Date date,
                                                       const std::string& creditor,
                                                       const std::string& notes) {
  auto debt = std::make_shared<FinancialInstrument>();
  debt->type = "Debt";
  debt->amount = balance;
  debt->outstanding_balance = balance;
  debt->start_date = date;
  debt->status = "Outstanding";
  debt->is_system_generated = true;
  debt->lender_or_debtor_name = creditor;
  debt->notes = notes;
  debt->recorded_by_user_uuid = actor.user_uuid;
  stamp(*debt, actor);
  session.add(debt);
  models::money::record(session, *debt, balance, models::money::kPurchase);
  session.flush();
  return debt;
}

std::shared_ptr<FinancialInstrument> debt_of(orm::Session& session, const PurchaseExpense& purchase) {
  if (!purchase.financial_instrument_uuid || purchase.financial_instrument_uuid->empty()) return nullptr;
  return session.get<FinancialInstrument>(orm::Value(*purchase.financial_instrument_uuid));
}

// ---- Editing ----------------------------------------------------------------------------------------

struct EditContext {
  orm::Session& session;
  const Actor& actor;
  PurchaseExpense& purchase;
  std::string ref;
  orm::Timestamp restocked_at;
};

// The average receiving works out is a copy of the product's receipts, not a person's price: every
// till and the cloud replay it from those receipts, so it is never pushed as an edit of the product.
void mark_cost_as_average(orm::Session& session, Product& product) {
  models::derived::mark_derived(session, product, "cost_price");
}

MovementFields edit_movement(const EditContext& c, double quantity, const char* type, double previous,
                             double current, const std::string& notes) {
  MovementFields m;
  m.quantity = quantity;
  m.movement_type = type;
  m.reference_type = "purchase_edit";
  m.reference_uuid = c.purchase.uuid;
  m.notes = notes;
  m.previous_stock = previous;
  m.current_stock = current;
  return m;
}

// A movement that brings goods in keeps what a base unit of them cost, from which every till and the
// cloud replay the average cost; units taken out, or received at no cost, keep none.
MovementFields received(MovementFields m, double cost_per_base) {
  if (m.quantity > 0 && cost_per_base > 0) m.unit_cost = cost_per_base;
  return m;
}

// The product's cost and selling price after one line of an edit. A kept line blends only the base
// units it gained, at its new cost: an unchanged line leaves the running average alone.
std::optional<std::string> update_product_cost_and_price(EditContext& c, Product& product,
                                                         const CheckedLine& line, double gained) {
  const double old_cost = product.cost_price.value_or(0.0);
  const double old_selling = product.selling_price.value_or(0.0);
  const double new_cost = blended_cost({product.stock, old_cost, gained, line.cost_per_base});
  product.cost_price = new_cost;
  mark_cost_as_average(c.session, product);
  product.last_restock_date = c.restocked_at;
  const double new_selling = apply_selling_price(product, line.input->selling_price);
  return price_change_text(product.name.value_or(""), old_cost, new_cost, old_selling, new_selling);
}

// Replaces the purchase's lines by the checked ones: removed lines give their stock back, kept lines
// move by their difference, new lines add theirs; every change is a movement of the ledger. Answers
// the price-change texts, in line order. Insufficient stock is std::invalid_argument.
std::vector<std::string> reconcile_purchase_lines(EditContext& c, const std::vector<CheckedLine>& lines) {
  std::map<std::string, std::shared_ptr<PurchaseExpenseItem>> live;
  const auto live_in_order = live_lines(c.session, c.purchase.uuid);
  for (const auto& item : live_in_order) live[item->uuid] = item;
  // A line keeps a live line only when it names it and is of the same product; a line whose product
  // was changed is the removal of the old line plus a new one.
  std::set<std::string> kept;
  for (const auto& line : lines)
    if (const auto& named = line.input->item_uuid)
      if (auto it = live.find(*named); it != live.end() && it->second->product_uuid == line.product->uuid)
        kept.insert(*named);

  for (const auto& item : live_in_order) {
    if (kept.count(item->uuid)) continue;
    const double base = item->quantity_base_units.value_or(0.0);
    auto product = c.session.get<Product>(orm::Value(item->product_uuid));
    if (product && base > kQuantityTolerance) {
      const double previous = product->stock;
      const double now = product->update_stock_atomic(c.session, -base);
      stock::create_stock_movement(
          c.actor, c.session, *product,
          edit_movement(c, -base, "purchase_adjustment", previous, now,
                        "Edit PO #" + c.ref + ": item removed (" + item->unit_name.value_or("") + ")"));
    }
    item->deleted = true;
  }

  std::vector<std::string> changes;
  for (const auto& line : lines) {
    Product& product = *line.product;
    const std::string& unit = line.input->unit_name;
    double gained = 0.0;
    if (line.input->item_uuid && kept.count(*line.input->item_uuid)) {
      auto& item = *live[*line.input->item_uuid];
      const double old_base = item.quantity_base_units.value_or(0.0);
      const double diff = round_to(line.base_quantity - old_base, 4);
      if (std::fabs(diff) > kQuantityTolerance) {
        const double previous = product.stock;
        const double now = product.update_stock_atomic(c.session, diff);
        char amount[64];
        std::snprintf(amount, sizeof amount, "%.3f", std::fabs(diff));
        stock::create_stock_movement(
            c.actor, c.session, product,
            received(edit_movement(c, diff, "purchase_adjustment", previous, now,
                                   "Edit PO #" + c.ref + ": qty " + (diff > 0 ? "increased" : "decreased") +
                                       " by " + amount + " base units (" + unit + ")"),
                     line.cost_per_base));
      }
      fill_line(item, line);
      gained = std::max(0.0, diff);
    } else {
      add_line(c.session, c.actor, c.purchase.uuid, line, product.cost_price.value_or(0.0));
      const double previous = product.stock;
      const double now = product.update_stock_atomic(c.session, line.base_quantity);
      stock::create_stock_movement(c.actor, c.session, product,
                                   received(edit_movement(c, line.base_quantity, "purchase", previous, now,
                                                          "Edit PO #" + c.ref + ": new item added (" + unit + ")"),
                                            line.cost_per_base));
      gained = line.base_quantity;
    }
    if (auto text = update_product_cost_and_price(c, product, line, gained)) changes.push_back(*text);
  }
  return changes;
}

std::string cost_part(double old_cost, double new_cost) {
  return "cost/pc " + models::rules::naira(old_cost) + " \u2192 " + models::rules::naira(new_cost) + " " +
         (new_cost > old_cost ? "\u2191" : "\u2193") + " (WAC)";
}

std::string sell_part(double old_selling, double new_selling) {
  return "sell " + models::rules::naira(old_selling) + " \u2192 " + models::rules::naira(new_selling) + " " +
         (new_selling > old_selling ? "\u2191" : "\u2193");
}

}  // namespace

double blended_cost(const LineCost& line) {
  const double before = std::max(0.0, line.stock_now - line.change);
  if (line.cost_per_base > 0 && line.change > 0)
    return round_to((before * line.basis + line.change * line.cost_per_base) / (before + line.change), 4);
  return line.basis;
}

std::optional<std::string> price_change_text(const std::string& name, double old_cost, double new_cost,
                                             double old_selling, double new_selling) {
  std::vector<std::string> parts;
  if (std::fabs(new_cost - old_cost) > 0.001) parts.push_back(cost_part(old_cost, new_cost));
  if (std::fabs(new_selling - old_selling) > 0.001) parts.push_back(sell_part(old_selling, new_selling));
  if (parts.empty()) return std::nullopt;
  return name + ": " + joined(parts, "; ");
}

std::string reference_of(const std::string& uuid) {
  std::string ref = uuid.substr(0, 8);
  for (char& c : ref)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return ref;
}

// ---- Receiving ------------------------------------------------------------------------------------------

Outcome<OrderResult> create_purchase(orm::Session& session, const Actor& actor, const OrderInput& in) {
  if (in.lines.empty()) return refuse("At least one item is required.");
  const double amount_paid = in.amount_paid.value_or(0.0);
  // A payment below zero would leave a balance above the goods' total and a debt to match.
  if (amount_paid < 0) return refuse("Amount paid cannot be negative.");
  const orm::Date date = in.date.value_or(today_utc());
  // The products' stock and costs the order averages with are read under the write lock.
  WriteTurn turn(session);
  return guarded<OrderResult>([&]() -> Outcome<OrderResult> {
    const auto supplier = order_supplier(session, actor.store_uuid, in.supplier_uuid);
    if (!supplier) return supplier.refusal();
    auto checked = check_lines(session, actor.store_uuid, in.lines, 2);
    if (auto* refusal = std::get_if<Refusal>(&checked)) return *refusal;
    Order& order = std::get<Order>(checked);
    const Totals t = totals_of(order.running_total, amount_paid);

    auto header = std::make_shared<PurchaseExpense>();
    header->date = date;
    header->supplier_uuid = supplier.value();
    header->recorded_by_user_uuid = actor.user_uuid;
    apply_totals(*header, t);
    header->notes = in.notes;
    stamp(*header, actor);
    session.add(header);
    session.flush();
    const std::string ref = reference_of(header->uuid);
    const orm::Timestamp restocked_at = models::utcnow() + in.shop_offset;

    // Every line records the cost its product had before this order, even a product on two lines.
    std::map<std::string, double> cost_before_order;
    for (const auto& line : order.lines)
      cost_before_order.emplace(line.product->uuid, line.product->cost_price.value_or(0.0));

    std::vector<std::string> price_changes, stock_texts;
    for (const auto& line : order.lines) {
      Product& product = *line.product;
      // The stock as stored inside this write transaction, after the order's earlier lines.
      session.refresh(product);
      add_line(session, actor, header->uuid, line, cost_before_order[product.uuid]);

      const double previous = product.stock;
      const double old_cost = product.cost_price.value_or(0.0);
      const double old_selling = product.selling_price.value_or(0.0);
      double new_cost = old_cost;
      if (line.cost_per_base > 0 && line.base_quantity > 0) {
        const double combined = previous + line.base_quantity;
        new_cost =
            combined > 0
                ? round_to((previous * old_cost + line.base_quantity * line.cost_per_base) / combined, 4)
                : line.cost_per_base;
      }
      product.cost_price = new_cost;
      mark_cost_as_average(session, product);
      const double new_selling = apply_selling_price(product, line.input->selling_price);
      product.last_restock_date = restocked_at;
      const double new_stock = product.update_stock_atomic(session, line.base_quantity);
      MovementFields m;
      m.quantity = line.base_quantity;
      m.movement_type = "purchase";
      m.reference_type = "purchase_order";
      m.reference_uuid = header->uuid;
      m.previous_stock = previous;
      m.current_stock = new_stock;
      stock::create_stock_movement(actor, session, product, received(m, line.cost_per_base));
      if (auto text =
              price_change_text(product.name.value_or(""), old_cost, new_cost, old_selling, new_selling))
        price_changes.push_back(*text);
      const std::string name = product.name.value_or("");
      const LineInput& l = *line.input;
      if (l.unit_name == "Piece" || line.base_quantity == l.quantity)
        stock_texts.push_back("+" + general(l.quantity) + " to " + name);
      else
        stock_texts.push_back("+" + general(l.quantity) + " " + l.unit_name + " (" +
                              general(line.base_quantity) + " pcs) to " + name);
    }

    if (t.status != "paid" && t.balance > 0) {
      auto debt =
          new_supplier_debt(session, actor, t.balance, date, creditor_name(session, header->supplier_uuid),
                            "Auto-generated from Purchase Order #" + ref + " on " + orm::format_date(date));
      header->financial_instrument_uuid = debt->uuid;
    }
    turn.commit();

    std::string message = "Stock updated: " + joined(stock_texts, ", ");
    if (!price_changes.empty()) message += ". Prices updated: " + joined(price_changes, "; ");
    return OrderResult{header->uuid, message, price_changes};
  });
}

// ---- Editing --------------------------------------------------------------------------------------------

Outcome<OrderResult> edit_purchase(orm::Session& session, const Actor& actor, const std::string& uuid,
                                   const OrderInput& in) {
  // The purchase's amounts and the products' stock are read under the write lock, so a concurrent
  // payment or edit of the same purchase is not overwritten.
  WriteTurn turn(session);
  auto purchase = locked_purchase(session, actor, uuid);
  if (!purchase) return not_found();
  return guarded<OrderResult>([&]() -> Outcome<OrderResult> {
    if (in.lines.empty()) return refuse("At least one item is required.");
    const auto supplier = order_supplier(session, actor.store_uuid, in.supplier_uuid);
    if (!supplier) return supplier.refusal();
    const orm::Date date = in.date.value_or(purchase->date.value_or(orm::Date{}));
    const double stored_paid = purchase->amount_paid;
    auto checked = check_lines(session, actor.store_uuid, in.lines, 4);
    if (auto* refusal = std::get_if<Refusal>(&checked)) return *refusal;
    Order& order = std::get<Order>(checked);
    const Totals t =
        totals_of(order.running_total, std::max(stored_paid, in.amount_paid.value_or(stored_paid)));

    EditContext c{session, actor, *purchase, reference_of(purchase->uuid), models::utcnow() + in.shop_offset};
    const auto price_changes = reconcile_purchase_lines(c, order.lines);

    purchase->date = date;
    purchase->supplier_uuid = supplier.value();
    purchase->notes = in.notes;
    apply_totals(*purchase, t);

    if (auto debt = debt_of(session, *purchase)) {
      if (t.balance <= kPaidTolerance) {
        debt->status = "Settled";
        models::money::move_to(session, *debt, 0.0, models::money::kPurchase);
      } else {
        debt->status = "Outstanding";
        models::money::move_to(session, *debt, t.balance, models::money::kPurchase);
        if (t.balance > debt->amount.value_or(0.0)) debt->amount = t.balance;
      }
    } else if (t.status != "paid" && t.balance > 0) {
      auto created = new_supplier_debt(
          session, actor, t.balance, date, creditor_name(session, purchase->supplier_uuid),
          "Auto-generated from edited Purchase Order #" + c.ref + " on " + orm::format_date(date));
      purchase->financial_instrument_uuid = created->uuid;
    }
    turn.commit();

    std::string message = "Purchase Order #" + c.ref + " updated. Stock ledger adjusted.";
    if (!price_changes.empty()) message += " Prices updated: " + joined(price_changes, "; ");
    return OrderResult{purchase->uuid, message, price_changes};
  });
}

// ---- Deleting -------------------------------------------------------------------------------------------

Outcome<Deletion> delete_purchase(orm::Session& session, const Actor& actor, const std::string& uuid) {
  // The purchase is found live under the write lock: a second deletion waits and then finds it gone,
  // instead of handing its stock back twice.
  WriteTurn turn(session);
  auto purchase = locked_purchase(session, actor, uuid);
  if (!purchase) return not_found();
  // Stock already sold cannot be handed back: the same refusal as an edit that would need it.
  return guarded<Deletion>([&]() -> Outcome<Deletion> {
    const std::string ref = reference_of(purchase->uuid);
    std::vector<std::string> reversals;
    for (const auto& item : live_lines(session, purchase->uuid)) {  // an edit already gave removed lines back
      const double base = item->quantity_base_units.value_or(0.0);
      auto product = session.get<Product>(orm::Value(item->product_uuid));
      if (product && base > kQuantityTolerance) {
        const double previous = product->stock;
        const double now = product->update_stock_atomic(session, -base);
        MovementFields m;
        m.quantity = -base;
        m.movement_type = "purchase_reversal";
        m.reference_type = "purchase_deleted";
        m.reference_uuid = purchase->uuid;
        m.notes = "PO #" + ref + " deleted \u2014 stock reversed";
        m.previous_stock = previous;
        m.current_stock = now;
        stock::create_stock_movement(actor, session, *product, m);
        reversals.push_back(product->name.value_or("") + ": -" + general(base) + " " +
                            non_empty(product->base_unit).value_or("pcs"));
      }
      item->deleted = true;
    }
    std::string debt_message;
    if (auto debt = debt_of(session, *purchase); debt && debt->status.value_or("") != "Settled") {
      debt->status = "Settled";
      const std::string line = "Auto-settled: PO #" + ref + " deleted on " + orm::format_date(today_utc()) + ".";
      models::money::move_to(session, *debt, 0.0, models::money::kPurchase, line);
      std::string notes = debt->notes.value_or("");
      while (!notes.empty() && std::isspace(static_cast<unsigned char>(notes.back()))) notes.pop_back();
      debt->notes = notes + "\n" + line;
      debt_message =
          " Supplier debt of " + models::rules::naira(debt->amount.value_or(0.0)) + " marked Settled.";
    }
    purchase->deleted = true;
    turn.commit();
    const std::string summary =
        reversals.empty() ? "No stock changes needed." : "Stock reversed: " + joined(reversals, ", ") + ".";
    return Deletion{"Purchase Order #" + ref + " deleted. " + summary + debt_message, reversals};
  });
}

// ---- Paying ---------------------------------------------------------------------------------------------

Outcome<Payment> pay_purchase(orm::Session& session, const Actor& actor, const std::string& uuid,
                              double amount) {
  // Read under the write lock: two payments of one purchase cannot both start from the same balance.
  WriteTurn turn(session);
  auto purchase = locked_purchase(session, actor, uuid);
  if (!purchase) return not_found();
  // The page answers these with 400, the status of every refusal of a payment.
  Refusal refusal;
  if (purchase->payment_status == "paid")
    refusal = refuse("This purchase is already fully paid.");
  else if (!(amount > 0))
    refusal = refuse("Payment amount must be positive.");
  else if (amount > purchase->balance)
    refusal = refuse("Payment exceeds balance of " + models::rules::naira(purchase->balance) + ".");
  if (!refusal.message.empty()) return refusal;
  try {
    std::string by = "System";
    if (actor.user_uuid)
      if (auto user = session.get<models::User>(orm::Value(*actor.user_uuid)))
        by = user->username.value_or("System");
    purchase->record_payment(session, amount, by);
    turn.commit();
  } catch (const std::invalid_argument& e) {
    return refuse(text::shown_text(e, "The payment could not be recorded; nothing was changed."));
  }
  return Payment{purchase->balance, purchase->payment_status,
                 "Payment of " + models::rules::naira(amount) + " recorded."};
}

// ---- Reads ----------------------------------------------------------------------------------------------

std::shared_ptr<PurchaseExpense> find_purchase(orm::Session& session, const Store& store,
                                               const std::string& uuid) {
  return store_rows<PurchaseExpense>(session, store).where("uuid = :u", {{"u", uuid}}).where(kLive).first();
}

std::vector<std::shared_ptr<PurchaseExpenseItem>> live_lines(orm::Session& session,
                                                             const std::string& purchase) {
  std::vector<std::shared_ptr<PurchaseExpenseItem>> out;
  for (auto& item : all_lines(session, purchase))
    if (!item->deleted.value_or(false)) out.push_back(std::move(item));
  return out;
}

PurchaseList list_purchases(orm::Session& session, const Store& store,
                            const std::optional<std::string>& status,
                            const std::optional<std::string>& supplier_uuid) {
  auto q = store_rows<PurchaseExpense>(session, store).where(kLive);
  if (status && !status->empty()) q.where("payment_status = :st", {{"st", *status}});
  if (supplier_uuid && !supplier_uuid->empty()) q.where("supplier_uuid = :su", {{"su", *supplier_uuid}});
  PurchaseList list;
  list.purchases = q.order_by("date DESC, rowid DESC").all();
  std::vector<orm::Value> suppliers;
  suppliers.reserve(list.purchases.size());
  for (const auto& p : list.purchases) {
    list.total_value += p->total_amount;
    list.total_paid += p->amount_paid;
    list.total_balance += p->balance;
    if (p->payment_status != "paid") ++list.unpaid_count;
    if (p->supplier_uuid) suppliers.emplace_back(*p->supplier_uuid);
  }
  list.supplier_names = supplier_names(session, suppliers);
  return list;
}

SupplierNames supplier_names(orm::Session& session, const std::vector<orm::Value>& uuids) {
  SupplierNames out;
  // Plain rows by key, a statement a slice: no record per supplier joins the session the list holds.
  for (const orm::KeySlice& slice : orm::key_slices(uuids)) {
    orm::Params params;
    const std::string marks = orm::bind_slice(slice, "k", params);
    for (const orm::Row& row : session.execute(
             "SELECT uuid, name FROM " + orm::quote_identifier(Supplier::orm_table().name()) +
                 " WHERE uuid IN (" + marks + ")",
             params))
      out[row[0].as_text()] = row[1].is_null() ? "" : row[1].as_text();
  }
  return out;
}

std::string supplier_name(orm::Session& session, const std::optional<std::string>& uuid) {
  if (!uuid || uuid->empty()) return "";
  return catalogue::name_in(supplier_names(session, {orm::Value(*uuid)}), uuid);
}

std::vector<std::shared_ptr<Supplier>> store_suppliers(orm::Session& session, const Store& store) {
  return store_rows<Supplier>(session, store).where(kLive).order_by("name").all();
}

std::vector<std::shared_ptr<Product>> purchasable_products(orm::Session& session, const Store& store) {
  return store_rows<Product>(session, store).where(kLive).where("active = 1").order_by("name").all();
}

std::vector<std::shared_ptr<Product>> search_products(orm::Session& session, const std::string& text,
                                                      long long limit) {
  return session.query<Product>()
      .where(std::string("active = 1 AND ") + kLive)
      .where(
          "(lower(name) LIKE lower(:pat) OR lower(barcode) LIKE lower(:pat) OR lower(sku) LIKE lower(:pat))",
          {{"pat", "%" + text + "%"}})
      .order_by("name")
      .limit(limit)
      .all();
}

}  // namespace kov::services::purchases
