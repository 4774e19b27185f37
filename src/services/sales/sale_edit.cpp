#include "services/sales/sale_edit.h"

#include <cmath>
#include <map>
#include <memory>
#include <set>

#include "models/finance.h"
#include "models/logs.h"
#include "models/rule_text.h"
#include "models/tenancy.h"
#include "services/sales/carts.h"
#include "services/sales/held_records.h"
#include "services/sales/returns.h"
#include "services/sales/sale_records.h"
#include "services/transaction.h"

namespace kov::services::sales {
namespace {

namespace rules = models::rules;

constexpr double QUANTITY_CHANGE_TOLERANCE = 0.001;
constexpr double ZERO_QUANTITY = 0.000001;
constexpr const char* BASE_UNIT = "Piece";

bool is_deleted(const models::SyncFields& r) { return r.deleted.value_or(false); }
std::string or_none(const std::optional<double>& v) { return v ? rules::shortest(*v) : "None"; }


// One line of the edit, checked before anything is written.
struct CheckedLine {
  std::shared_ptr<models::SaleItem> line;  // null for a new line
  std::shared_ptr<models::Product> product;
  std::string unit_name;
  double quantity = 0, unit_price = 0, discount = 0, line_total = 0;
  double base_quantity = 0, unit_cost = 0;
};

double stored_base_quantity(const models::SaleItem& line) {
  const double base = line.base_unit_quantity.value_or(0.0);
  return base != 0 ? base : line.quantity.value_or(0.0);
}

using Products = std::map<std::string, std::shared_ptr<models::Product>>;

Outcome<CheckedLine> check_line(orm::Session& session, const Products& products, const EditedLine& in,
                                const std::map<std::string, std::shared_ptr<models::SaleItem>>& lines) {
  CheckedLine e;
  e.unit_name = in.unit_name;
  e.quantity = in.quantity;
  e.unit_price = in.unit_price;
  e.discount = in.discount;
  if (const auto found = products.find(in.product_uuid); found != products.end()) e.product = found->second;
  // In the words of the refusal a product unknown to the store gets before the edit runs.
  if (!e.product) return refuse("Product not found.");
  e.line_total = line_total(e.unit_price, e.discount, e.quantity);
  if (std::fabs(e.quantity) <= ZERO_QUANTITY || e.unit_price < 0 || e.discount < 0 || e.discount > 100)
    return refuse("Enter a non-zero quantity, valid unit price, and discount between 0 and 100.");
  // The same units the till sells in: a name the product has no unit of would move base units.
  const auto per_unit = e.product->base_units_per(session, e.unit_name);
  if (!per_unit)
    return refuse("Unit '" + e.unit_name + "' is not available for " + e.product->name.value_or("") + ".");
  e.base_quantity = e.quantity * *per_unit;
  e.unit_cost = e.product->cost_price.value_or(0.0) * *per_unit;
  if (in.sale_item_uuid) {
    const auto found = lines.find(*in.sale_item_uuid);
    // A line of another sale, a removed line or no line at all: its total must not count.
    if (found == lines.end()) return refuse("Unknown sale item: " + *in.sale_item_uuid);
    e.line = found->second;
  }
  return e;
}

// Writes one line: a kept line's change of quantity as a movement and its new values, or a new line
// with its movement; the records it wrote join `written`. A refusal leaves the lines written before it
// for the edit's turn to roll back.
std::optional<Refusal> apply_line(orm::Session& session, models::Sale& sale, const std::string& user_uuid,
                                  const CheckedLine& e, std::vector<std::shared_ptr<orm::Record>>& written) {
  const std::string name = e.product->name.value_or("");
  const double stock = e.product->stock;
  if (e.line) {
    models::SaleItem& line = *e.line;
    const double old_base = stored_base_quantity(line);
    const double difference = e.base_quantity - old_base;
    if (difference > 0 && stock < difference)
      return refuse("Insufficient stock for " + name + ". Available: " + rules::shortest(stock) +
                    ", Requested additional: " + rules::shortest(difference));
    if (std::fabs(difference) > QUANTITY_CHANGE_TOLERANCE)
      written.push_back(e.product->add_stock_movement(
          session, -difference, difference > 0 ? "SALE_UPDATE_INCREASE" : "SALE_UPDATE_RETURN",
          sale_movement_ref(sale, user_uuid,
                            "Sale item quantity updated from " + rules::shortest(old_base) + " to " +
                                rules::shortest(e.base_quantity))));
    hold_again(session, e.line);
    line.unit_name = e.unit_name;
    line.quantity = e.quantity;
    line.unit_price = e.unit_price;
    line.unit_cost_price = e.unit_cost;
    line.discount = e.discount;
    line.line_total = e.line_total;
    line.base_unit_quantity = e.base_quantity;
    written.push_back(e.line);
    return std::nullopt;
  }
  if (e.base_quantity > 0 && stock < e.base_quantity)
    return refuse("Insufficient stock for new item " + name + ". Available: " + rules::shortest(stock) +
                  ", Requested: " + rules::shortest(e.base_quantity));
  auto item = models::SaleItem::new_line(
      sale, *e.product,
      {e.unit_name, e.quantity, e.base_quantity, e.unit_price, e.unit_cost, e.discount, e.line_total});
  session.add(item);
  const bool returned = e.base_quantity < 0;
  auto movement = item->take_stock(
      session, *e.product, returned ? "SALE_RETURN_ITEM" : "SALE_ADD_ITEM",
      sale_movement_ref(sale, user_uuid,
                        std::string(returned ? "Returned" : "New") + " item added to sale: " + name));
  written.insert(written.end(), {item, movement});
  return std::nullopt;
}

// The lines and products the edit's checks read, with the products' selling units.
std::vector<std::shared_ptr<orm::Record>> read_for_edit(const std::vector<std::shared_ptr<models::SaleItem>>& lines,
                                                        const Products& products) {
  std::vector<std::shared_ptr<orm::Record>> records(lines.begin(), lines.end());
  for (const auto& [uuid, product] : products) {
    records.push_back(product);
    for (const auto& unit : product->bulk_prices.items()) records.push_back(unit);
  }
  return records;
}

// Hands the sale's live receivable and debt to its new customer; the balances of both customers are
// then counted again from their instruments.
void move_instruments(orm::Session& session, models::Sale& sale, const std::optional<std::string>& customer) {
  for (const auto& record : session.children(sale, "related_instruments").records()) {
    auto& fi = static_cast<models::FinancialInstrument&>(*record);
    if (is_deleted(fi)) continue;
    fi.customer_uuid = customer;
    fi.lender_or_debtor_name =
        customer ? std::nullopt : std::optional<std::string>("Walk-in Sale #" + sale.uuid.substr(0, 8));
  }
}

// The word on the money: the refund to hand over and where it comes from, or the store credit a known
// customer now holds when the edit lowered what they owe.
std::optional<MoneyNotice> money_notice(orm::Session& session, const models::Sale& sale,
                                        const ReturnedMoney& back, double store_credit, double new_balance,
                                        const std::optional<double>& previous_balance) {
  if (back.refunded >= MONEY_TOLERANCE) {
    const bool from_drawer = sale.gives_change();
    std::string text = "Refund " + rules::naira(back.refunded) + " to the buyer";
    if (from_drawer)
      text += back.shift_uuid ? ", from the cash drawer of your open shift."
                              : ": no shift of yours is open to count it in.";
    else
      text += " by " + sale.payment_mode.value_or("the payment mode") + ".";
    return MoneyNotice{text, from_drawer && !back.shift_uuid};
  }
  if (store_credit > 0 && models::rounded_money(previous_balance.value_or(0.0) - new_balance) > MONEY_TOLERANCE)
    return MoneyNotice{rules::naira(store_credit) + " is kept as store credit for " +
                           sale_customer_name(session, sale) + ".",
                       false};
  return std::nullopt;
}

// The edit's writes, or the refusal that stopped them (the caller's turn rolls back what was written).
Outcome<EditedSale> write_edit(orm::Session& session, const models::User& user, models::Sale& sale,
                               const SaleEdit& edit) {
  const orm::Value store = store_value(user.store_uuid);
  const double previous_total = sale.total.value_or(0.0);
  const std::optional<double> previous_paid = sale.amount_paid, previous_balance = sale.balance;
  const auto previous_customer = sale.customer_uuid;
  const bool had_receivable = sale.related_instrument(session) != nullptr;

  if (edit.customer_uuid) {
    auto customer = session.get<models::Customer>(orm::Value(*edit.customer_uuid));
    if (!customer || is_deleted(*customer) ||
        (customer->store_uuid && user.store_uuid && customer->store_uuid != user.store_uuid))
      return refuse("Customer not found.");
  }
  // The lines are read, not loaded as the sale's collection, so that the session can let each go once
  // it is written.
  const std::vector<std::shared_ptr<models::SaleItem>> loaded =
      session.query<models::SaleItem>().where("sale_uuid = :s", {{"s", sale.uuid}}).order_by("rowid ASC").all();
  std::map<std::string, std::shared_ptr<models::SaleItem>> live_lines;
  for (const auto& line : loaded)
    if (!is_deleted(*line)) live_lines.emplace(line->uuid, line);
  std::vector<std::string> product_uuids;
  for (const auto& line : loaded) product_uuids.push_back(line->product_uuid);
  for (const EditedLine& in : edit.items) product_uuids.push_back(in.product_uuid);
  const Products products = products_by_uuid(session, product_uuids, store);
  std::vector<std::pair<std::shared_ptr<models::Product>, std::string>> line_units;
  for (const EditedLine& in : edit.items)
    if (const auto found = products.find(in.product_uuid); found != products.end())
      line_units.emplace_back(found->second, in.unit_name);
  load_line_units(session, line_units);
  // Every line is checked before the first write.
  std::vector<CheckedLine> lines;
  std::set<std::string> kept;
  for (const EditedLine& in : edit.items) {
    auto checked = check_line(session, products, in, live_lines);
    if (!checked) return checked.refusal();
    lines.push_back(std::move(checked.value()));
    if (lines.back().line && !kept.insert(lines.back().line->uuid).second)
      return refuse("Unknown sale item: " + lines.back().line->uuid);
  }

  // Nothing was written yet: the session lets go of what the checks read, and holds each line again
  // only while it is written.
  let_go(session, read_for_edit(loaded, products));
  double new_total = 0;
  // What the lines so far wrote, let go by the session once their rows are written.
  std::vector<std::shared_ptr<orm::Record>> written;
  for (const CheckedLine& e : lines) {
    new_total += e.line_total;
    if (auto refused = apply_line(session, sale, user.uuid, e, written)) return *refused;
    written = let_go(session, written);
  }
  for (const auto& line : loaded) {
    if (is_deleted(*line) || kept.count(line->uuid)) continue;
    if (const auto found = products.find(line->product_uuid); found != products.end()) {
      models::Product& product = *found->second;
      written.push_back(product.add_stock_movement(
          session, stored_base_quantity(*line), "SALE_REMOVE_ITEM",
          sale_movement_ref(sale, user.uuid, "Item removed from sale: " + product.name.value_or(""))));
    }
    hold_again(session, line);
    line->deleted = true;
    written.push_back(line);
    written = let_go(session, written);
  }
  // The sale's row is written once, after its lines: the shop's sales totals read every line of the
  // sale again at each change of its row.
  sale.sale_date = edit.sale_date;
  sale.customer_uuid = edit.customer_uuid;
  sale.payment_mode = edit.payment_mode;
  sale.amount_paid = edit.amount_paid;
  sale.total = new_total;
  const ReturnedMoney back = settle_returned_money(session, sale, user.uuid, previous_paid, previous_total);
  const double paid = sale.amount_paid.value_or(0.0);
  if (previous_customer != edit.customer_uuid) move_instruments(session, sale, edit.customer_uuid);

  const models::FinancialImpact impact =
      models::FinancialManager::process_sale_financial_impact(session, sale, previous_balance);
  if (!impact.success) return refuse(RefusalKind::failed, impact.message);
  sale.financial_instrument_needs_update = false;
  if (previous_customer != edit.customer_uuid) recount_customer_balance(session, previous_customer);

  const double new_balance = sale.balance.value_or(0.0);
  auto receivable = sale.related_instrument(session);
  if (receivable && (previous_paid != paid || previous_balance != new_balance))
    receivable->append_edit_note(previous_paid.value_or(0.0), paid, previous_balance.value_or(0.0),
                                 new_balance, user.username.value_or(""));

  std::string message = "Sale " + sale.uuid + " edited by " + user.username.value_or("") + "[" +
                        user.name.value_or("None") + "]. Total: " + rules::shortest(previous_total) + " → " +
                        rules::shortest(new_total) + ", Paid: " + or_none(previous_paid) + " → " +
                        rules::shortest(paid) + ", Balance: " + or_none(previous_balance) + " → " +
                        rules::shortest(new_balance);
  // Only a receivable this edit brought into being is news; an existing one was merely updated.
  if (impact.instrument_uuid && !had_receivable)
    message += ". New FI " + impact.instrument_uuid->substr(0, 8) + "… created.";
  auto log = std::make_shared<models::Log>();
  log->message = message;
  log->store_uuid = user.store_uuid;
  session.add(log);

  EditedSale out;
  out.new_balance = new_balance;
  out.has_receivable = receivable != nullptr;
  out.instrument_uuid = impact.instrument_uuid;
  out.refunded = back.refunded;
  out.kept_as_store_credit = edit.customer_uuid && new_balance <= -MONEY_TOLERANCE ? -new_balance : 0.0;
  out.notice = money_notice(session, sale, back, out.kept_as_store_credit, new_balance, previous_balance);
  return out;
}

}  // namespace

Outcome<EditedSale> edit_sale(orm::Session& session, const Actor& actor, const std::string& sale_uuid,
                              const SaleEdit& edit) {
  WriteTurn turn(session);
  auto target = sale_for_writing(session, actor, sale_uuid);
  if (!target) return target.refusal();
  // A refusal returns with the turn still open: it rolls back whatever the edit wrote as it goes.
  auto out = write_edit(session, *target->user, *target->sale, edit);
  if (out) turn.commit();
  return out;
}

}  // namespace kov::services::sales
