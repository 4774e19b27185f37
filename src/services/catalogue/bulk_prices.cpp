#include "services/catalogue/bulk_prices.h"

#include "models/sync_record.h"
#include "services/catalogue/fields.h"
#include "services/transaction.h"

namespace kov::services::catalogue {
namespace {

using models::BulkPrice;
using models::Product;

std::optional<double> optional_decimal(const std::optional<std::string>& text) {
  return text ? parse_decimal(*text) : std::nullopt;
}

// The refusal of a price the unit cannot be stored without; none when it reads as a number.
std::optional<std::string> price_refusal(const std::optional<std::string>& posted, const std::string& label) {
  if (!posted || kov::text::trim(*posted).empty()) return label + " is required.";
  if (!parse_decimal(*posted)) return label + " must be a number, such as 12.50.";
  return std::nullopt;
}

}  // namespace

std::vector<std::shared_ptr<BulkPrice>> live_bulk_prices(orm::Session& session,
                                                         const std::string& product_uuid) {
  return session.query<BulkPrice>()
      .where("product_uuid = :p AND COALESCE(deleted, 0) = 0", {{"p", product_uuid}})
      .all();
}

Outcome<std::string> save_bulk_price(orm::Session& session, const Store& store,
                                     const std::string& product_uuid, const BulkPriceForm& form) {
  WriteTurn turn(session);
  auto p = find<Product>(session, product_uuid, store);
  if (!p) return refuse(RefusalKind::not_found, kProductNotFound);
  // The unit's name and prices are required columns: refused here in words, before any write,
  // rather than by the database.
  if (!form.unit_name) return refuse("Unit name is required.");
  if (auto why = price_refusal(form.selling_price, "Selling price")) return refuse(*why);
  if (auto why = price_refusal(form.cost_price, "Cost price")) return refuse(*why);
  std::shared_ptr<BulkPrice> b;
  const bool is_new = form.bulk_price_uuid.empty();
  if (!is_new) {
    // A bulk price is edited only through the page of its own product.
    b = find<BulkPrice>(session, form.bulk_price_uuid, store);
    if (!b || b->product_uuid != p->uuid) return refuse(RefusalKind::not_found, kBulkPriceNotFound);
  } else {
    b = std::make_shared<BulkPrice>();
    b->product_uuid = p->uuid;
    b->active = true;
  }
  b->unit_name = form.unit_name;
  b->quantity_per_unit = optional_decimal(form.quantity_per_unit).value_or(0.0);
  b->selling_price = optional_decimal(form.selling_price);
  b->cost_price = optional_decimal(form.cost_price);
  if (is_new) session.add(b);
  turn.commit();
  return "Bulk price for " + form.unit_name.value_or("") + (is_new ? " added" : " updated") + " successfully";
}

Outcome<BulkPriceChange> toggle_bulk_price(orm::Session& session, const Store& store,
                                           const std::string& uuid) {
  WriteTurn turn(session);  // flipped from the value read
  auto b = find<BulkPrice>(session, uuid, store);
  if (!b) {
    return refuse(RefusalKind::not_found, kBulkPriceNotFound);
  }
  b->active = !(b->active.has_value() && *b->active);
  turn.commit();
  return BulkPriceChange{b->product_uuid, "Bulk price for " + b->unit_name.value_or("") +
                                              (*b->active ? " activated" : " deactivated")};
}

Outcome<BulkPriceChange> delete_bulk_price(orm::Session& session, const Store& store,
                                           const std::string& uuid) {
  WriteTurn turn(session);  // a second deletion waits and then finds it deleted
  auto b = find<BulkPrice>(session, uuid, store);
  if (!b || b->deleted.value_or(false)) {
    return refuse(RefusalKind::not_found, kBulkPriceNotFound);
  }
  BulkPriceChange change{b->product_uuid, "Bulk price for " + b->unit_name.value_or("") + " deleted"};
  models::safe_delete(session, b);
  turn.commit();
  return change;
}

}  // namespace kov::services::catalogue
