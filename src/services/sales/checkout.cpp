#include "services/sales/checkout.h"

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <variant>
#include <vector>

#include "database/disk.h"
#include "models/catalogue.h"
#include "models/checked_out_cart.h"
#include "models/finance.h"
#include "models/logs.h"
#include "models/money_ledger.h"
#include "models/rule_text.h"
#include "models/stock_sales.h"
#include "models/tenancy.h"
#include "platform/logging/logging.h"
#include "platform/orm/deferred_checkpoint.h"
#include "platform/text/said.h"
#include "platform/text/text.h"
#include "services/sales/carts.h"
#include "services/sales/cashier.h"
#include "services/sales/held_records.h"
#include "services/sales/shift_cash.h"
#include "services/tenancy.h"
#include "services/transaction.h"

namespace kov::services::sales {
namespace {

namespace rules = models::rules;
using Json = nlohmann::json;

// A balance of this or less, once rounded, counts as paid in full.
constexpr double PAID_TOLERANCE = models::SALE_MONEY_TOLERANCE;
constexpr double STOCK_TOLERANCE = 1e-09;

std::shared_ptr<spdlog::logger> app_log() { return logging::get_logger("app"); }

// One cart line priced afresh against the product as stored now.
struct SaleLine {
  std::shared_ptr<models::Product> product;
  std::string product_name;
  double quantity = 0;
  double base_units_needed = 0;
  double unit_price = 0;
  double unit_cost_price = 0;
  double discount = 0;
  double line_total = 0;
  std::string unit_name;
};

// A zone-less wall-clock reading kept in a timestamp column: the fields as read, with no offset.
orm::Timestamp wall_clock(tz::LocalTime local) { return orm::Timestamp(local.time_since_epoch()); }

std::optional<Refusal> read_sale_date(const CheckoutInput& input, orm::Timestamp& sale_date) {
  const tz::LocalTime shop_now((tz::utc_now() + input.shop_offset).time_since_epoch());
  if (!input.sale_date || input.sale_date->empty()) {
    sale_date = wall_clock(shop_now);
    return std::nullopt;
  }
  std::string text = *input.sale_date;
  std::replace(text.begin(), text.end(), 'T', ' ');
  const auto parsed = tz::parse_iso_datetime(text);
  if (!parsed || parsed->offset) return refuse("Invalid sale date format.");
  // A typed date is a reading of the shop's clock, whatever zone the computer itself is set to.
  if (parsed->local > shop_now) return refuse("Sale date cannot be in the future.");
  sale_date = wall_clock(parsed->local);
  return std::nullopt;
}

// One cart line priced afresh against the product as stored now. Its stock is checked with the cart's
// other lines of the product (price_cart).
std::variant<SaleLine, Refusal> price_line(orm::Session& session, const std::optional<std::string>& store,
                                           const Json& line) {
  if (!line.contains("product_uuid") || !line["product_uuid"].is_string())
    throw text::InputError("a cart line names no product");
  auto product = product_in_store(session, store, line["product_uuid"].get<std::string>());
  if (!product || product->deleted.value_or(false))
    return refuse(RefusalKind::not_found, "Product not found in inventory.");
  SaleLine p;
  p.product = product;
  p.product_name = product->name.value_or("");
  p.unit_name = line_text(line, "unit_name", BASE_UNIT);
  p.quantity = line_number(line, "quantity", 0.0);
  if (p.quantity <= 0) return refuse("Invalid quantity for " + p.product_name + ".");
  const std::optional<double> units = product->base_units_per(session, p.unit_name);
  if (!units) return refuse("Unit '" + p.unit_name + "' is not available for " + p.product_name + ".");
  const double per_unit = *units;
  p.base_units_needed = p.quantity * per_unit;
  p.unit_price = line_number(line, "unit_price", product->selling_price.value_or(0.0));
  p.discount = line_number(line, "discount", 0.0);
  p.line_total = line_total(p.unit_price, p.discount, p.quantity);
  p.unit_cost_price = product->cost_price.value_or(0.0) * per_unit;
  return p;
}

// Reads the products of the cart's lines, and the selling units their lines name, in a few statements,
// so that pricing each line finds what it needs in the session instead of asking the database.
void load_cart_products(orm::Session& session, const Json& lines) {
  const auto products = products_by_uuid(session, line_products(lines));
  std::vector<std::pair<std::shared_ptr<models::Product>, std::string>> line_units;
  for (const Json& line : lines) {
    const auto found = products.find(line_text(line, "product_uuid", ""));
    if (found != products.end()) line_units.emplace_back(found->second, line_text(line, "unit_name", BASE_UNIT));
  }
  load_line_units(session, line_units);
}

// The products the priced lines read, and their selling units: nothing reads them from the session
// again (the stock is taken by the product's key, guarded by the database).
std::vector<std::shared_ptr<orm::Record>> read_for_pricing(const std::vector<SaleLine>& lines) {
  std::vector<std::shared_ptr<orm::Record>> records;
  for (const SaleLine& p : lines) {
    records.push_back(p.product);
    for (const auto& unit : p.product->bulk_prices.items()) records.push_back(unit);
  }
  return records;
}

// The customer's outstanding store credit, oldest first.
std::vector<std::shared_ptr<models::FinancialInstrument>> store_credit_of(orm::Session& session,
                                                                          const std::string& customer_uuid) {
  return session.query<models::FinancialInstrument>()
      .where("customer_uuid = :c AND type = 'Debt' AND status = 'Outstanding' AND deleted IS NOT 1",
             {{"c", customer_uuid}})
      .order_by("created_at ASC")
      .all();
}

// The answer of a cart sold before, rebuilt from the stored sale: its lines, its customer and the tender
// the cashier was told then.
CheckoutReceipt receipt_of(orm::Session& session, const models::checked_out_carts::CheckedOutCart& sold) {
  CheckoutReceipt receipt;
  receipt.sale_uuid = sold.sale_uuid;
  receipt.tendered = sold.tendered;
  receipt.change = sold.change;
  receipt.kept_as_store_credit = sold.kept_as_store_credit;
  receipt.repeated = true;
  receipt.items = Json::array();
  const auto items = session.query<models::SaleItem>()
                         .where("sale_uuid = :s", {{"s", orm::Value(sold.sale_uuid)}})
                         .order_by("rowid ASC")
                         .all();
  const auto products = products_of_items(session, items);
  for (const auto& item : items) {
    const auto product = products.find(item->product_uuid);
    const std::string name = product != products.end() ? product->second->name.value_or("") : "";
    receipt.items.push_back({{"name", name},
                             {"product_name", name},
                             {"quantity", item->quantity.value_or(0.0)},
                             {"unit_price", item->unit_price.value_or(0.0)},
                             {"discount", item->discount.value_or(0.0)},
                             {"unit_name", item->unit_name.value_or(BASE_UNIT)},
                             {"line_total", item->line_total.value_or(0.0)}});
  }
  if (auto sale = session.get<models::Sale>(orm::Value(sold.sale_uuid)); sale && sale->customer_uuid) {
    if (auto customer = session.get<models::Customer>(orm::Value(*sale->customer_uuid)))
      receipt.customer_name = customer->name.value_or("");
  }
  return receipt;
}

// The cart's lines priced, with their total.
struct PricedCart {
  std::vector<SaleLine> lines;
  double total = 0.0;
};

// Prices each line in the cart's order. The stock is checked per product, over the base units of all
// its lines so far: two lines of one product that together take more than is on hand are refused
// like one line would be, naming what is on hand and what the lines need together.
std::variant<PricedCart, Refusal> price_cart(orm::Session& session, const std::optional<std::string>& store,
                                             const Json& lines) {
  load_cart_products(session, lines);
  PricedCart cart;
  std::map<std::string, double> needed;  // base units per product uuid
  for (const Json& line : lines) {
    auto result = price_line(session, store, line);
    if (auto* r = std::get_if<Refusal>(&result)) return std::move(*r);
    SaleLine& p = cart.lines.emplace_back(std::get<SaleLine>(std::move(result)));
    const double together = needed[p.product->uuid] += p.base_units_needed;
    if (p.product->stock < together - STOCK_TOLERANCE)
      return refuse("Insufficient stock for " + p.product_name + ". Available: " +
                    rules::shortest(p.product->stock) + ", Needed: " + rules::shortest(together));
    cart.total += p.line_total;
  }
  return cart;
}

// The customer's store credit drawn, oldest first, against what the sale leaves owing.
struct DrawnCredit {
  double applied = 0.0;
  std::vector<std::shared_ptr<models::FinancialInstrument>> credits;
};

DrawnCredit draw_store_credit(orm::Session& session, const models::Customer& customer, double& balance) {
  DrawnCredit drawn;
  drawn.credits = store_credit_of(session, customer.uuid);
  for (const auto& credit : drawn.credits) {
    if (balance <= PAID_TOLERANCE) break;
    const double available = credit->outstanding_balance.value_or(0.0);
    if (available <= 0) continue;
    const double apply = std::min(balance, available);
    drawn.applied += apply;
    balance = models::rounded_money(balance - apply);
    double remaining = models::rounded_money(available - apply);
    if (remaining <= PAID_TOLERANCE) {
      credit->status = "Settled";
      remaining = 0.0;
    }
    models::money::move_to(session, *credit, remaining, models::money::kStoreCredit);
    credit->notes = credit->notes.value_or("") + "\n[System] Removed " + rules::naira(apply) +
                    " of store credit for new Sale on " +
                    rules::utc_text(models::utcnow(), "%Y-%m-%d %H:%M") +
                    ". Remaining: " + rules::naira(remaining) + ".";
  }
  return drawn;
}

// Money still owed after the store credit: only a customer with credit allowed, within the limit.
std::optional<Refusal> check_credit(const std::shared_ptr<models::Customer>& customer, double balance,
                                    double applied_store_credit) {
  if (balance <= PAID_TOLERANCE) return std::nullopt;
  if (!customer)
    return refuse("Customer is required for credit sales. Please select a customer or pay the full amount.");
  if (!customer->allow_credit)
    return refuse("Credit is not enabled for customer \"" + customer->name.value_or("") +
                  "\". Please enable credit in customer settings or pay in full.");
  // The stored balance is already net of the store credit just drawn; adding it back keeps the
  // credit from being counted twice.
  const double new_credit_balance = customer->current_credit_balance + applied_store_credit + balance;
  if (customer->credit_limit > 0 && new_credit_balance > customer->credit_limit)
    return refuse("Credit limit exceeded. Customer limit: " + rules::naira(customer->credit_limit) +
                  ", Current debt: " + rules::naira(customer->current_credit_balance) +
                  ", New balance: " + rules::naira(balance));
  return std::nullopt;
}

// The notes of the store credit drawn name the sale once it has its identity.
void name_sale_in_credit_notes(const DrawnCredit& drawn, const std::string& sale_uuid) {
  const std::string from = "for new Sale on";
  const std::string to = "for Sale #" + sale_uuid.substr(0, 8) + " on";
  for (const auto& credit : drawn.credits) {
    std::string notes = credit->notes.value_or("");
    if (notes.find("[System] Removed \xE2\x82\xA6") == std::string::npos ||
        notes.find(from) == std::string::npos)
      continue;
    for (auto at = notes.find(from); at != std::string::npos; at = notes.find(from, at + to.size()))
      notes.replace(at, from.size(), to);
    credit->notes = notes;
  }
}

// Each priced line as a line of the sale, belonging where the actor sells, its stock taken as a "sale"
// movement.
void write_lines(orm::Session& session, const Actor& actor, const models::Sale& sale,
                 const models::User& cashier, const std::vector<SaleLine>& lines, CheckoutReceipt& receipt) {
  // The line before's records, written by the first statement of the line after.
  std::vector<std::shared_ptr<orm::Record>> written;
  for (const SaleLine& p : lines) {
    auto item = models::SaleItem::new_line(sale, *p.product,
                                           {p.unit_name, p.quantity, p.base_units_needed, p.unit_price,
                                            p.unit_cost_price, p.discount, p.line_total});
    stamp_tenancy(*item, actor);
    session.add(item);
    models::MovementRef ref;
    ref.reference_uuid = sale.uuid;
    ref.reference_type = "sale";
    ref.notes = "Sale of " + rules::shortest(p.quantity) + " " + p.unit_name + " - Sale #" + sale.uuid;
    ref.created_by = cashier.uuid;
    auto movement = item->take_stock(session, *p.product, "sale", ref);
    written = let_go(session, written);
    written.insert(written.end(), {item, movement});
    receipt.items.push_back({{"name", p.product_name},
                             {"product_name", p.product_name},
                             {"quantity", p.quantity},
                             {"unit_price", p.unit_price},
                             {"discount", p.discount},
                             {"unit_name", p.unit_name},
                             {"line_total", p.line_total}});
  }
}

// The part of a checkout after its checks of the input: the lines, the credit rules and the writes,
// committed in the caller's write turn. An error of the database propagates.
Outcome<CheckoutReceipt> sell(WriteTurn& turn, const Actor& actor, const models::User& cashier,
                              const CheckoutInput& input, const std::shared_ptr<models::Customer>& customer,
                              orm::Timestamp sale_date, double amount_paid) {
  orm::Session& session = turn.session();
  auto priced = price_cart(session, cashier.store_uuid, input.lines);
  if (auto* r = std::get_if<Refusal>(&priced)) return std::move(*r);
  const PricedCart& cart = std::get<PricedCart>(priced);
  let_go(session, read_for_pricing(cart.lines));

  double balance = models::rounded_money(cart.total - amount_paid);
  DrawnCredit drawn;
  if (customer && balance > PAID_TOLERANCE) drawn = draw_store_credit(session, *customer, balance);
  if (auto r = check_credit(customer, balance, drawn.applied)) return std::move(*r);

  CheckoutReceipt receipt;
  receipt.items = Json::array();
  receipt.tendered = amount_paid;
  receipt.change = models::change_to_hand_back(balance, input.payment_mode, !customer, input.give_change);
  if (receipt.change > 0) {
    // Handed back over the counter: the sale keeps its total.
    amount_paid = cart.total;
    balance = 0.0;
  }
  if (balance <= -PAID_TOLERANCE && customer) receipt.kept_as_store_credit = -balance;

  auto shift = shift_cash::open_shift_of(session, cashier.uuid);
  auto sale = std::make_shared<models::Sale>();
  stamp_tenancy(*sale, actor);
  sale->user_uuid = cashier.uuid;
  if (customer) sale->customer_uuid = customer->uuid;
  if (shift) sale->shift_uuid = shift->uuid;
  sale->sale_date = sale_date;
  sale->total = cart.total;
  sale->payment_mode = drawn.applied > 0 ? input.payment_mode + " + Credit Use" : input.payment_mode;
  sale->amount_paid = amount_paid + drawn.applied;
  sale->balance = balance;
  sale->applied_credit = drawn.applied;
  session.add(sale);
  session.flush();
  receipt.sale_uuid = sale->uuid;
  if (customer && drawn.applied > 0) name_sale_in_credit_notes(drawn, sale->uuid);
  write_lines(session, actor, *sale, cashier, cart.lines, receipt);

  try {
    sale->update_financial_instrument(session);
    sale->financial_instrument_needs_update = false;
  } catch (const std::exception& e) {
    app_log()->error("Error updating financial instrument: {}", e.what());
    throw;
  }
  try {
    auto log = std::make_shared<models::Log>();
    log->message = "Sale " + sale->uuid + " completed by " + cashier.username.value_or("");
    log->store_uuid = cashier.store_uuid;
    session.add(log);
  } catch (const std::exception& e) {
    app_log()->error("Error creating log: {}", e.what());
    throw;
  }
  if (!input.cart_id.empty())
    models::checked_out_carts::record(
        session, input.cart_id, {sale->uuid, receipt.tendered, receipt.change, receipt.kept_as_store_credit});
  try {
    turn.commit();
  } catch (const std::exception& e) {
    app_log()->error("Error committing database transaction: {}", e.what());
    throw;
  }
  if (customer) receipt.customer_name = customer->name.value_or("");
  return receipt;
}

}  // namespace

Outcome<CheckoutReceipt> checkout(orm::Session& session, const Actor& actor, const CheckoutInput& input) {
  // The stock and credit checks below and the writes that follow them must see one state: the write
  // lock is taken first, so a second checkout of the last unit waits and then reads the new stock.
  // Checkouts queue for it here, in turn, rather than in the database's busy handler, whose growing
  // sleeps would keep a waiting cashier idle after the lock is free.
  static std::mutex checkout_turn;
  orm::DeferredCheckpoint checkpoint(session.connection());
  std::unique_lock queue(checkout_turn);
  WriteTurn turn(session);

  auto cashier = cashier_of(session, actor);
  if (!cashier) return refuse(RefusalKind::forbidden, "Not logged in");
  // Read under the write lock: of two checkouts of one cart, the second finds the first one's sale.
  if (auto sold = models::checked_out_carts::find(session, input.cart_id)) return receipt_of(session, *sold);
  if (std::find(std::begin(PAYMENT_MODES), std::end(PAYMENT_MODES), input.payment_mode) ==
      std::end(PAYMENT_MODES))
    return refuse("Invalid payment mode.");
  orm::Timestamp sale_date;
  if (auto r = read_sale_date(input, sale_date)) return std::move(*r);
  std::shared_ptr<models::Customer> customer;
  if (!input.customer_uuid.empty()) {
    customer = session.get<models::Customer>(orm::Value(input.customer_uuid));
    const auto& store = cashier->store_uuid;
    if (!customer || (store && customer->store_uuid && *customer->store_uuid != *store))
      return refuse(RefusalKind::not_found, "Customer not found.");
  }
  double amount_paid = 0;
  if (input.amount_paid) {
    const auto parsed = text::parse_decimal(*input.amount_paid);
    if (!parsed) return refuse("Invalid amount paid.");
    if (*parsed < 0) return refuse("Amount paid cannot be negative.");
    amount_paid = *parsed;
  }
  if (!input.lines.is_array() || input.lines.empty()) return refuse("Cart is empty.");

  std::optional<Outcome<CheckoutReceipt>> sold;
  try {
    sold.emplace(sell(turn, actor, *cashier, input, customer, sale_date, amount_paid));
  } catch (const std::exception& e) {
    return turn.fail(e, "Checkout error: ",
                     database::disk_sentence_for(e, database::SALE_NOT_RECORDED)
                         .value_or("An error occurred during checkout: " +
                                   text::shown_text(e, "the sale was not recorded; nothing was changed.")));
  }
  if (!sold->ok()) return *sold;
  queue.unlock();
  checkpoint.run();
  return *sold;
}

}  // namespace kov::services::sales
