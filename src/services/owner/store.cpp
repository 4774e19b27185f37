#include "services/owner/store.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "models/sync_record.h"
#include "platform/orm/errors.h"
#include "platform/text/said.h"
#include "platform/text/text.h"
#include "services/owner/owner_log.h"
#include "services/transaction.h"

namespace kov::services::owner {
namespace {

// What a removal for good says when other rows still name the product.
constexpr const char* kStillNamed =
    "The product could not be removed for good: other records, such as its bulk prices or sale lines, "
    "still name it. Nothing was changed.";

orm::Value store_value(const std::optional<std::string>& store) {
  return store ? orm::Value(*store) : orm::Value();
}

// The one settings row (the store's, else the first live one); none on a till without a store that
// has no row yet.
std::shared_ptr<models::Settings> settings_row(orm::Session& session, bool has_store) {
  if (has_store) return models::Settings::get_settings(session);
  return models::active_query<models::Settings>(session).order_by("created_at, rowid").first();
}

orm::Query<models::Product>& in_scope(orm::Query<models::Product>& query, const ProductScope& scope) {
  return query.where("(store_uuid IS NULL OR (store_uuid = :till_store AND store_uuid IS :owner_store))",
                     {{"till_store", scope.till_store.empty() ? store_value(scope.owner_store)
                                                              : orm::Value(scope.till_store)},
                      {"owner_store", store_value(scope.owner_store)}});
}

// Whether removing the row could let the next pull bring the product back as it was. It may go when the
// cloud never saw it (never accepted by a push, and nothing but its creation waits in the outbox), or
// when all the cloud holds is its tombstone (deleted, and the deletion accepted: stamped and nothing
// left in the outbox). A soft delete clears `last_synced`, so a pending deletion counts as seen.
bool cloud_may_bring_back(orm::Session& session, const models::Product& product) {
  const orm::Rows queued =
      session.execute("SELECT operation FROM operation_log WHERE table_name = 'product' AND record_uuid = :u",
                      {{"u", product.uuid}});
  const bool beyond_creation = std::any_of(queued.begin(), queued.end(), [](const orm::Row& row) {
    return row[0].is_null() || row[0].as_text() != "INSERT";
  });
  const bool never_seen = !product.last_synced && !beyond_creation;
  const bool tombstone_only = product.deleted.value_or(false) && product.last_synced && queued.empty();
  return !never_seen && !tombstone_only;
}

}  // namespace

bool is_colour(std::string_view text) {
  if ((text.size() != 4 && text.size() != 7) || text[0] != '#') return false;
  return std::all_of(text.begin() + 1, text.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

bool is_logo_data(std::string_view text) {
  static constexpr std::array<std::string_view, 4> kinds = {"png", "jpeg", "gif", "webp"};
  constexpr std::string_view head = "data:image/", marker = ";base64,";
  if (text.substr(0, head.size()) != head) return false;
  text.remove_prefix(head.size());
  const auto semicolon = text.find(';');
  if (semicolon == std::string_view::npos ||
      std::find(kinds.begin(), kinds.end(), text.substr(0, semicolon)) == kinds.end())
    return false;
  text.remove_prefix(semicolon);
  if (text.substr(0, marker.size()) != marker) return false;
  text.remove_prefix(marker.size());
  if (text.empty() || text.size() % 4 != 0) return false;
  const auto padding = text.find('=');
  if (padding != std::string_view::npos &&
      (padding < text.size() - 2 || text.substr(padding).find_first_not_of('=') != std::string_view::npos))
    return false;
  return std::all_of(
      text.begin(), text.begin() + (padding == std::string_view::npos ? text.size() : padding),
      [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/'; });
}

Outcome<StoreUpdate> update_store(orm::Session& session, const models::User& owner, const StoreForm& form,
                                  bool has_store) {
  WriteTurn turn(session);
  auto store = models::active_query<models::Store>(session)
                   .filter_by("uuid", orm::Value(owner.store_uuid.value_or("")))
                   .first();
  if (!store) return refuse(RefusalKind::not_found, "Store not found.");
  const std::string name(text::trim(form.store_name));
  if (name.empty()) return refuse("Store name is required.");
  StoreUpdate result;
  return turn.guard("Error updating store: ", "An error occurred while updating store information.", [&] {
    auto settings = settings_row(session, has_store);
    store->name = name;
    store->location = std::string(text::trim(form.store_location));
    session.add(store);
    if (settings) {
      const auto take = [&](std::optional<std::string>& field, const std::string& value,
                            bool (*valid)(std::string_view)) {
        if (value.empty()) return;  // an empty field keeps what is stored
        if (valid && !valid(value)) {
          result.refused_branding = true;
          return;
        }
        field = value;
      };
      take(settings->business_name, form.store_name, nullptr);
      take(settings->business_address, form.business_address, nullptr);
      take(settings->business_phone, form.business_phone, nullptr);
      take(settings->receipt_footer, form.receipt_footer, nullptr);
      take(settings->nav_bar_color, form.navbar_color, is_colour);
      take(settings->primary_color, form.primary_color, is_colour);
      take(settings->secondary_color, form.secondary_color, is_colour);
      take(settings->tertiary_color, form.tertiary_color, is_colour);
      take(settings->logo_data, form.logo_data, is_logo_data);
      session.add(settings);
    }
    turn.commit();
    log_event(session, owner_says(owner) + " updated store information and branding settings");
    return result;
  });
}

Outcome<std::shared_ptr<models::DeviceRegistry>> remove_device(orm::Session& session,
                                                               const models::User& owner,
                                                               const std::string& device_uuid,
                                                               const std::string& this_device) {
  WriteTurn turn(session);
  auto device = session.query<models::DeviceRegistry>()
                    .filter_by("uuid", orm::Value(device_uuid))
                    .where("store_uuid IS :owner_store", {{"owner_store", store_value(owner.store_uuid)}})
                    .first();
  if (!device) return refuse(RefusalKind::not_found, "Device not found.");
  if (device->uuid == this_device) return refuse(RefusalKind::conflict, "Cannot remove the current device.");
  return turn.guard("Error removing device: ", "An error occurred while removing the device.", [&] {
    const std::string name = device->device_name.value_or("");
    device->store_uuid = std::nullopt;
    device->deleted = true;
    save_and_log(turn, device, owner_says(owner) + " removed device '" + name + "' from store");
    return device;
  });
}

LogPage log_page(orm::Session& session, const std::string& search, std::int64_t page) {
  auto query = models::active_query<models::Log>(session);
  if (!search.empty()) query.where("message LIKE :pattern", {{"pattern", "%" + search + "%"}});
  LogPage out;
  out.total = query.count();
  query.order_by("timestamp DESC").limit(kLogsPerPage).offset((page - 1) * kLogsPerPage);
  out.items = query.all();
  return out;
}

std::vector<std::shared_ptr<models::Product>> deleted_products(orm::Session& session,
                                                               const ProductScope& scope) {
  auto query = models::deleted_query<models::Product>(session);
  // The list shows each product's bulk units: read with the products, not once per product.
  return in_scope(query, scope).load("bulk_prices").all();
}

Outcome<Done> restore_product(orm::Session& session, const ProductScope& scope, const std::string& uuid) {
  WriteTurn turn(session);
  auto query = models::deleted_query<models::Product>(session);
  auto product = in_scope(query.filter_by("uuid", orm::Value(uuid)), scope).first();
  if (!product) return refuse(RefusalKind::not_found, "Deleted product not found");
  product->deleted = false;
  session.add(product);
  turn.commit();
  return Done{};
}

Outcome<Done> hard_delete_product(orm::Session& session, const ProductScope& scope, const std::string& uuid) {
  // A push that stamps the product, or a change queued for it, must not come between the check that
  // the cloud cannot bring it back and the removal.
  WriteTurn turn(session);
  auto query = models::all_query<models::Product>(session);
  auto product = in_scope(query.filter_by("uuid", orm::Value(uuid)), scope).first();
  if (!product) return refuse(RefusalKind::not_found, "Product not found");
  if (cloud_may_bring_back(session, *product))
    return refuse(RefusalKind::conflict,
                  "Delete the product and let the till sync before removing it permanently.");
  try {
    // One statement on the table, around the session's hooks: no tombstone is kept or queued. A
    // change of a never-synchronised product still waiting in the outbox goes with it, or the push
    // would look for a row that is gone.
    session.query<models::Product>().filter_by("uuid", orm::Value(uuid)).delete_all();
    session.execute("DELETE FROM operation_log WHERE table_name = 'product' AND record_uuid = :u",
                    {{"u", uuid}});
    turn.commit();
  } catch (const std::exception& e) {
    // A row that still names the product (a bulk price, a sale line) keeps it: the database's foreign
    // key says so by its kind, and the owner reads which way to go on.
    const auto* clash = dynamic_cast<const orm::IntegrityError*>(&e);
    return turn.fail(e, "Error deleting product " + uuid + " for good: ",
                     clash && clash->kind() == orm::ConstraintKind::kForeignKey
                         ? kStillNamed
                         : text::shown_text(e, "The product could not be removed; nothing was changed."));
  }
  return Done{};
}

}  // namespace kov::services::owner
