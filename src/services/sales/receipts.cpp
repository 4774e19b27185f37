/*
 * Builds the JSON a receipt is printed from. The sale, its lines and their products are first
 * turned into records, then a second pass over the lines adds the display texts, worked out from
 * the values in those records.
 */
#include "services/sales/receipts.h"

#include <cstdio>

#include "models/catalogue.h"
#include "models/sync_record.h"
#include "platform/text/text.h"
#include "services/sales/carts.h"
#include "services/sales/held_records.h"

namespace kov::services::sales {
namespace {

using Json = nlohmann::json;

// A number of a record's row, kept as a number or as fixed-point text ("2.000"); zero otherwise.
double item_number(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    // Text that does not parse falls through to zero rather than failing the receipt.
    if (auto n = text::parse_decimal(value.get<std::string>())) return *n;
  }
  return 0.0;
}

// A quantity as people write it: "2", "1.5", "0.25" (at most three decimals, no trailing zeros).
std::string plain_quantity(double value) {
  char out[64];
  std::snprintf(out, sizeof out, "%.3f", value);
  std::string text(out);
  // Zeros are cut only when there is a point, and the cut stops at it: 100 becomes "100.000", then
  // "100.", then "100".
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  // A tiny negative such as -0.0004 prints as "-0.000" and is cut to "-0", so the sign is dropped
  // here.
  return text == "-0" ? "0" : text;
}

}  // namespace

ReceiptRecords receipt_records(orm::Session& session, const models::Sale& sale) {
  using models::record_json;
  ReceiptRecords r;
  r.sale = record_json(sale);
  r.seller = session.get<models::User>(orm::Value(sale.user_uuid));
  if (sale.shift_uuid) {
    if (auto shift = session.get<models::POSShift>(orm::Value(*sale.shift_uuid))) r.sale["shift"] = record_json(*shift);
  }
  r.items = Json::array();
  const auto items =
      session.query<models::SaleItem>().where("sale_uuid = :s AND deleted IS NOT 1", {{"s", sale.uuid}}).all();
  // No store is passed, so a line still shows its product when that product is deleted or belongs
  // to another store.
  const auto products = products_of_items(session, items);
  for (const auto& item : items) {
    Json row = record_json(*item);
    const auto product = products.find(item->product_uuid);
    // A line whose product row is gone stays on the receipt with a null product.
    row["product"] = product != products.end() ? record_json(*product->second) : Json(nullptr);
    r.items.push_back(std::move(row));
  }
  r.customer = nullptr;
  if (sale.customer_uuid && !sale.customer_uuid->empty()) {
    if (auto c = session.get<models::Customer>(orm::Value(*sale.customer_uuid))) r.customer = record_json(*c);
  }
  Json settings = nullptr;
  // With several live settings rows the oldest is used; with none, null is passed on to
  // with_shop_identity.
  if (auto s = session.query<models::Settings>().where("deleted IS NOT 1").order_by("created_at ASC").first())
    settings = record_json(*s);
  // The slip heads with the shop and branch that made the sale.
  r.settings = models::with_shop_identity(session, std::move(settings), sale.store_uuid, sale.branch_uuid);
  for (Json& row : r.items) {
    const double quantity = item_number(row.value("quantity", Json()));
    row["quantity_text"] = plain_quantity(quantity);
    // A unit name that is missing or null counts as empty, and so as the base unit.
    const std::string unit = row.value("unit_name", Json()).is_string() ? row["unit_name"].get<std::string>() : "";
    // The base unit goes without saying ("2 x"); a bulk unit is named ("2 Bag x").
    row["unit_text"] = unit.empty() || unit == BASE_UNIT ? Json(nullptr) : Json(unit);
    const double discount = item_number(row.value("discount", Json()));
    // The bound matches the three decimals printed: 0.0004 would read "0", so it counts as no
    // discount.
    row["discount_text"] = discount > 0.0005 ? Json(plain_quantity(discount)) : Json(nullptr);
  }
  r.total = sale.total.value_or(0.0);
  return r;
}

std::shared_ptr<models::Sale> sale_in_store(orm::Session& session, const std::optional<std::string>& store,
                                            const std::string& uuid) {
  auto sale = session.get<models::Sale>(orm::Value(uuid));
  // The store is compared only when both the caller and the sale have one.
  if (sale && store && sale->store_uuid && *sale->store_uuid != *store) return nullptr;
  return sale;
}

}  // namespace kov::services::sales
