// The activity log: rows of `activity_logs` written in a savepoint of the request's session, so that
// logging never commits or discards the caller's work, and read back newest first.
#include "services/users/activity.h"

#include <spdlog/spdlog.h>

#include <stdexcept>
#include <utility>

#include "models/base.h"

namespace kov::services::users {
namespace {

// Absent and empty mean the same here, so a caller may pass "" wherever it has no identifier or
// filter.
bool blank(const OptText& v) { return !v || v->empty(); }

// Null, "", {} and [] count as no metadata. Numbers and booleans do not, even 0 and false, so they
// reach the mapping check and fail it.
bool empty_value(const nlohmann::json& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
         ((v.is_object() || v.is_array()) && v.empty());
}

// The fixed details of an action with the caller's mapping merged over them.
nlohmann::json details(nlohmann::json fixed, const nlohmann::json& metadata) {
  if (empty_value(metadata)) return fixed;
  if (!metadata.is_object()) throw std::invalid_argument("metadata must be a mapping");
  // The caller's value wins on a shared key: {"quantity": 5} updated with {"quantity": 7, "note":
  // "x"} gives {"quantity": 7, "note": "x"}. The merge is one level deep, so a nested object is
  // replaced whole.
  fixed.update(metadata);
  return fixed;
}

}  // namespace

ActivityService::ActivityService(ActivityContext context) : ctx_(std::move(context)) {
  // Refused here because log_activity and get_activity_log dereference the session without a
  // check. The service only borrows it, so it must stay alive while the service is used.
  if (!ctx_.session) throw std::invalid_argument("ActivityService needs a database session");
  // Filled in once, so that the catch block in log_activity can report without testing for null.
  if (!ctx_.logger) ctx_.logger = spdlog::default_logger();
}

std::optional<std::string> ActivityService::setting(const std::string& name) const {
  return ctx_.setting ? ctx_.setting(name) : models::tenant_setting(name);
}

// Each identifier is settled on its own: the caller's value first, then the signed-in user's, with
// the DEVICE_UUID setting between the two for the device. With nobody signed in and nothing
// passed, only the device can still be filled here. The settings lookup runs inside the try too,
// so its failure also ends in nullptr.
std::shared_ptr<models::ActivityLog> ActivityService::log_activity(const std::string& action,
                                                                   const nlohmann::json& metadata,
                                                                   OptText store_uuid, OptText branch_uuid,
                                                                   OptText user_uuid, OptText device_uuid) {
  try {
    const auto& user = ctx_.user;
    if (blank(store_uuid)) store_uuid = user ? user->store_uuid : std::nullopt;
    if (blank(branch_uuid)) branch_uuid = user ? user->branch_uuid : std::nullopt;
    if (blank(user_uuid)) user_uuid = user ? user->uuid : std::nullopt;
    if (blank(device_uuid)) {
      device_uuid = setting("DEVICE_UUID");
      if (blank(device_uuid)) device_uuid = user ? user->device_uuid : std::nullopt;
    }
    // Empty texts left by the user's record count as absent, so the insertion rule may still fill them.
    for (auto* id : {&store_uuid, &branch_uuid, &user_uuid, &device_uuid})
      if (blank(*id)) id->reset();

    auto row = std::make_shared<models::ActivityLog>();
    row->store_uuid = store_uuid;
    row->branch_uuid = branch_uuid;
    row->user_uuid = user_uuid;
    row->device_uuid = device_uuid;
    row->action = action;
    // Thrown inside the try, so a non-empty list passed straight to log_activity ends as a logged
    // error and nullptr, whereas the same list given to a writer that uses details throws to its
    // caller.
    if (!empty_value(metadata) && !metadata.is_object())
      throw std::invalid_argument("metadata must be a mapping");
    // Stored as {} rather than null, so each row written here carries a mapping.
    row->log_metadata = empty_value(metadata) ? nlohmann::json::object() : metadata;

    // A failed flush rolls back to this savepoint only; leaving the scope uncommitted does too.
    auto savepoint = ctx_.session->begin_nested();
    ctx_.session->add(row);
    savepoint.commit();
    return row;
  } catch (const std::exception& e) {
    ctx_.logger->error("Failed to log activity '{}': {}", action, e.what());
    return nullptr;
  }
}

// The user is passed as an argument as well as in the details, so the row names them even when the
// context holds no signed-in user. The branch is left to the context.
std::shared_ptr<models::ActivityLog> ActivityService::log_user_login(const std::string& user_uuid,
                                                                     OptText store_uuid) {
  return log_activity("user_login", {{"user_uuid", user_uuid}}, std::move(store_uuid), std::nullopt,
                      user_uuid);
}

std::shared_ptr<models::ActivityLog> ActivityService::log_user_logout(const std::string& user_uuid,
                                                                      OptText store_uuid) {
  return log_activity("user_logout", {{"user_uuid", user_uuid}}, std::move(store_uuid), std::nullopt,
                      user_uuid);
}

std::shared_ptr<models::ActivityLog> ActivityService::log_stock_transfer(
    const std::string& product_uuid, double quantity, const std::string& from_branch_uuid,
    const std::string& to_branch_uuid, const std::string& product_name, const nlohmann::json& metadata) {
  auto d = details({{"product_uuid", product_uuid},
                    {"product_name", product_name},
                    {"quantity", quantity},
                    {"from_branch_uuid", from_branch_uuid},
                    {"to_branch_uuid", to_branch_uuid}},
                   metadata);
  // No identifiers are handed on, so the row's own branch is the signed-in user's. The source and
  // target branches are found only in the details, which the branch filter of get_activity_log
  // does not look at.
  return log_activity("stock_transfer", d);
}

std::shared_ptr<models::ActivityLog> ActivityService::log_device_activation(const std::string& device_uuid,
                                                                            const std::string& branch_uuid,
                                                                            const std::string& store_uuid,
                                                                            const nlohmann::json& metadata) {
  auto d = details({{"device_uuid", device_uuid}, {"branch_uuid", branch_uuid}}, metadata);
  // The nullopt leaves the user to the context. The device is the one being activated, so the
  // DEVICE_UUID setting is used only if device_uuid is empty.
  return log_activity("device_activation", d, store_uuid, branch_uuid, std::nullopt, device_uuid);
}

std::shared_ptr<models::ActivityLog> ActivityService::log_sale_created(const std::string& sale_uuid,
                                                                       double total_amount,
                                                                       std::int64_t item_count,
                                                                       const nlohmann::json& metadata) {
  auto d = details({{"sale_uuid", sale_uuid}, {"total_amount", total_amount}, {"item_count", item_count}},
                   metadata);
  // The store and branch come from the context; nothing is looked up from sale_uuid.
  return log_activity("sale_created", d);
}

std::shared_ptr<models::ActivityLog> ActivityService::log_inventory_adjustment(
    const std::string& product_uuid, double quantity_adjusted, const std::string& reason,
    const std::string& product_name, const nlohmann::json& metadata) {
  auto d = details({{"product_uuid", product_uuid},
                    {"product_name", product_name},
                    {"quantity_adjusted", quantity_adjusted},
                    {"reason", reason}},
                   metadata);
  return log_activity("inventory_adjustment", d);
}

std::vector<std::shared_ptr<models::ActivityLog>> ActivityService::get_activity_log(
    const std::string& store_uuid, std::int64_t limit, OptText action_filter, OptText user_uuid,
    OptText branch_uuid) {
  auto q = ctx_.session->query<models::ActivityLog>();
  // Applied even when store_uuid is empty, unlike the filters below, so a blank store does not
  // widen the result to other stores.
  q.filter_by("store_uuid", store_uuid).where("deleted_at IS NULL");
  if (!blank(action_filter)) q.filter_by("action", *action_filter);
  if (!blank(user_uuid)) q.filter_by("user_uuid", *user_uuid);
  if (!blank(branch_uuid)) q.filter_by("branch_uuid", *branch_uuid);
  // The limit cuts after sorting: of 150 matching rows with a limit of 100, the 50 oldest are left
  // out. Rows with equal created_at have no set order between them.
  return q.order_by("created_at DESC").limit(limit).all();
}

}  // namespace kov::services::users
