// The audit trail of user actions in `activity_logs`: one general writer that fills the identifiers the
// caller leaves out, six writers of fixed actions, and a newest-first reader of a store's rows.
//
// No page or operation calls this service yet, and nothing else writes `activity_logs`. It is kept,
// tested, as the one writer and reader of the audit trail for the first caller that needs one, so that
// none writes such rows of its own.
#pragma once

#include <spdlog/logger.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "models/catalogue.h"
#include "platform/orm/session.h"

namespace kov::services::users {

// The identifiers of the signed-in user's record that the activity log reads.
struct SignedInUser {
  std::optional<std::string> uuid;
  std::optional<std::string> store_uuid;
  std::optional<std::string> branch_uuid;
  std::optional<std::string> device_uuid;
};

// What a request being handled lends the service.
struct ActivityContext {
  // The request's database session.
  orm::Session* session = nullptr;
  // The application's settings, read at the time of each call; empty: the data model's tenant settings.
  std::function<std::optional<std::string>(const std::string& name)> setting;
  // The signed-in user, present only when the login-session manager reports one authenticated.
  std::optional<SignedInUser> user;
  // The application logger; null: spdlog's default logger.
  std::shared_ptr<spdlog::logger> logger;
};

using OptText = std::optional<std::string>;

class ActivityService {
 public:
  explicit ActivityService(ActivityContext context);

  // Writes one row in a savepoint of the request's session; the caller's own pending work is neither
  // committed nor rolled back. Any failure of the write is logged and gives nullptr.
  std::shared_ptr<models::ActivityLog> log_activity(const std::string& action,
                                                    const nlohmann::json& metadata = nullptr,
                                                    OptText store_uuid = std::nullopt,
                                                    OptText branch_uuid = std::nullopt,
                                                    OptText user_uuid = std::nullopt,
                                                    OptText device_uuid = std::nullopt);

  // The writers of fixed actions. A non-empty `metadata` that is not a mapping throws
  // std::invalid_argument before anything is written.
  std::shared_ptr<models::ActivityLog> log_user_login(const std::string& user_uuid,
                                                      OptText store_uuid = std::nullopt);
  std::shared_ptr<models::ActivityLog> log_user_logout(const std::string& user_uuid,
                                                       OptText store_uuid = std::nullopt);
  std::shared_ptr<models::ActivityLog> log_stock_transfer(const std::string& product_uuid, double quantity,
                                                          const std::string& from_branch_uuid,
                                                          const std::string& to_branch_uuid,
                                                          const std::string& product_name = "",
                                                          const nlohmann::json& metadata = nullptr);
  std::shared_ptr<models::ActivityLog> log_device_activation(const std::string& device_uuid,
                                                             const std::string& branch_uuid,
                                                             const std::string& store_uuid,
                                                             const nlohmann::json& metadata = nullptr);
  std::shared_ptr<models::ActivityLog> log_sale_created(const std::string& sale_uuid, double total_amount,
                                                        std::int64_t item_count,
                                                        const nlohmann::json& metadata = nullptr);
  std::shared_ptr<models::ActivityLog> log_inventory_adjustment(
      const std::string& product_uuid, double quantity_adjusted,
      const std::string& reason = "manual_adjustment", const std::string& product_name = "",
      const nlohmann::json& metadata = nullptr);

  // The store's rows that are not soft-deleted, newest first, at most `limit`; empty filters are ignored.
  // Query errors reach the caller.
  std::vector<std::shared_ptr<models::ActivityLog>> get_activity_log(const std::string& store_uuid,
                                                                     std::int64_t limit = 100,
                                                                     OptText action_filter = std::nullopt,
                                                                     OptText user_uuid = std::nullopt,
                                                                     OptText branch_uuid = std::nullopt);

 private:
  std::optional<std::string> setting(const std::string& name) const;

  ActivityContext ctx_;
};

}  // namespace kov::services::users
