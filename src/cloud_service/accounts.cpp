/*
 * Builds the three callbacks through which sign-in code reaches the cloud's `user` rows: two
 * lookups and one password write. Each callback holds its own copy of an AdminAccess pointing at
 * the caller's settings, and no row is kept from one call to the next. Reads go through
 * read_service_rows and the write through call_service_rpc, whose exceptions reach the callback's
 * caller unchanged.
 */
#include "cloud_service/accounts.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "cloud_service/cloud_admin.h"

namespace kov::cloud_service {

std::shared_ptr<const services::auth::CloudAccounts> service_accounts(const web::Settings& settings) {
  const AdminAccess access{&settings, nullptr};
  auto accounts = std::make_shared<services::auth::CloudAccounts>();
  // User names are unique in the cloud; a live row is still preferred should a store have kept a
  // deleted one of the same name.
  accounts->by_username = [access](const std::string& username) -> Json {
    // PostgreSQL sorts false before true, so of a live and a deleted row the live one is the
    // single row the limit keeps.
    const std::vector<Json> rows = read_service_rows(access, "user",
                                                     {{"select", "*"},
                                                      {"username", "eq." + username},
                                                      {"order", "deleted.asc,created_at.asc"},
                                                      {"limit", 1LL}});
    return rows.empty() || !rows.front().is_object() ? Json(nullptr) : rows.front();
  };
  accounts->by_email = [access](const std::string& email) {
    std::vector<Json> rows = read_service_rows(
        access, "user", {{"select", "*"}, {"email", "eq." + email}, {"deleted", "not.is.true"}});
    std::vector<Json> objects;
    for (Json& row : rows)
      if (row.is_object()) objects.push_back(std::move(row));
    return objects;
  };
  accounts->set_password_hash = [access](const std::string& user_uuid, const std::string& hash) {
    const Json answer = call_service_rpc(access, "service_set_password",
                                         {{"p_user_uuid", user_uuid}, {"p_password_hash", hash}});
    const auto updated = answer.is_object() ? answer.find("updated") : answer.end();
    // Throwing here keeps false for one meaning: the database itself answered that nothing was
    // updated.
    if (!answer.is_object() || updated == answer.end() || !updated->is_boolean())
      throw std::runtime_error("service_set_password gave an unreadable answer");
    return updated->get<bool>();
  };
  return accounts;
}

}  // namespace kov::cloud_service
