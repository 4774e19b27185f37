// What a test of a portal operation starts from: an owner's fresh store in the cloud stand-in with the
// real tables (fixture `cloud_schema`), the portal's cloud client speaking for it with the owner's
// portal key, the real clock and random source, and rows written and read back through the service role.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud/cloud_env.h"
#include "cloud/support.h"
#include "cloud_client/supabase_client.h"
#include "platform/sys/random.h"
#include "services/portal/stamps.h"

namespace kov::services::portal::testing {

namespace cloud = kov::cloud::testing;

class PortalCloud : public ::testing::Test {
 protected:
  // An owner with a first store and its default branch "Main" (code MN), made in the cloud through the
  // registration function; the client speaks for the store with the owner's portal key.
  PortalCloud() : owner_(cloud::new_uuid()), store_(cloud::new_uuid()), default_branch_(cloud::new_uuid()) {
    cloud::Reply r =
        cloud::Caller::anon().rpc("onboard_new_owner", {{"p_user_uuid", owner_},
                                                        {"p_store_uuid", store_},
                                                        {"p_branch_uuid", default_branch_},
                                                        {"p_username", "owner_" + owner_.substr(0, 8)},
                                                        {"p_name", "Olga Owner"},
                                                        {"p_email", ""},
                                                        {"p_password_hash", "pbkdf2:sha256:1000$s$h"},
                                                        {"p_store_name", "Cloud Shop"},
                                                        {"p_branch_name", "Main"},
                                                        {"p_branch_code", "MN"}});
    EXPECT_EQ(r.status, 200) << r.body;
    cloud_client::SupabaseClientOptions o;
    // What a portal page sends: the active store, the owner and the owner's key of that store.
    o.portal_values = [this, key = cloud::issue_portal_key(owner_, store_)] {
      cloud_client::PortalValues values;
      values.active_store_uuid = store_;
      values.portal_key = key;
      values.owner_uuid = owner_;
      values.portal_request = true;
      return values;
    };
    client_ =
        std::make_unique<cloud_client::SupabaseClient>(cloud::cloud_env().url, cloud::cloud_env().anon_key, std::move(o));
  }

  cloud_client::SupabaseClient& client() { return *client_; }
  const std::string& store() const { return store_; }
  const std::string& owner() const { return owner_; }
  const std::string& default_branch() const { return default_branch_; }
  Stamps stamps() {
    return {[] { return tz::utc_now(); }, &sys::system_random()};
  }

  static Json rows(const std::string& table,
                   const std::vector<std::pair<std::string, std::string>>& filters) {
    cloud::Reply r = cloud::Caller::service().get(table + cloud::query(filters));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.data();
  }
  static Json row(const std::string& table, const std::string& uuid) {
    const Json found = rows(table, {{"uuid", "eq." + uuid}});
    return found.empty() ? Json::object() : found[0];
  }
  // A row of the store written through the service role; answers its uuid.
  std::string add(const std::string& table, Json fields, const std::string& store = "") {
    Json r = cloud::tenant_row(store.empty() ? store_ : store, std::move(fields),
                               cloud::iso_from_now(std::chrono::seconds(0)));
    cloud::Reply reply = cloud::Caller::service().post(table, r);
    EXPECT_EQ(reply.status, 201) << reply.body;
    return r["uuid"];
  }
  std::string add_branch(const std::string& name, const std::string& code, bool is_default = false,
                         const std::string& store = "") {
    return add("branch", {{"name", name}, {"code", code}, {"is_active", true}, {"is_default", is_default}},
               store);
  }
  std::string add_user(const std::string& role, Json fields = Json::object(), const std::string& store = "") {
    Json row = {{"username", "u_" + cloud::new_uuid().substr(0, 12)},
                {"name", "Staff " + role},
                {"password_hash", "pbkdf2:sha256:1000$salt$hash"},
                {"role", role},
                {"active", true},
                {"blocked", false}};
    row.update(fields);
    return add("user", row, store);
  }

 private:
  std::string owner_, store_, default_branch_;
  std::unique_ptr<cloud_client::SupabaseClient> client_;
};

}  // namespace kov::services::portal::testing
