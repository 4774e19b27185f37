// A till for the sync pages: a testing application over a real encrypted database, enrolled into a local
// store, whose sync blueprint talks to a scripted sync manager, with helpers that write outbox rows,
// cycle records, checkpoints and conflicts through the data layer.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/factory.h"
#include "models/logs.h"
#include "models/tenancy.h"
#include "platform/web/test_client.h"
#include "routes/sync/blueprint.h"
#include "services/sync_admin/sync_rows.h"
#include "support/till_rows.h"
#include "support/till_test.h"

namespace kov::sync_route_testing {

using routes::sync::SyncControl;
using web::Json;

inline constexpr const char* STORE = "store-1";
// This store gets a row but no branch, device or user, so passing it as `store` to add_cycle,
// add_meta or add_conflict writes rows that are not this till's.
inline constexpr const char* OTHER_STORE = "store-2";
inline constexpr const char* BRANCH = "branch-1";
inline constexpr const char* TILL_KEY = "key-till";

// A sync manager whose answers the test sets; it counts its calls.
class ScriptedManager : public SyncControl {
 public:
  // What sync() does: its answer, and the state it leaves behind (the facts after the call).
  bool sync_result = true;
  // Copied into `current` at the end of each sync() that does not throw, and never cleared, so it
  // applies to later calls too. While it is empty, sync() leaves `current` to on_sync.
  std::optional<Facts> facts_after;
  std::function<void()> on_sync;
  Json status = Json{{"status", "ready"}, {"status_label", "Up to date"}};
  std::optional<std::string> fail_with;  // every call throws std::runtime_error with this text
  bool connection = true;
  std::int64_t upserted = 0;
  std::int64_t purged = 0;
  Facts current;
  std::optional<std::string> store = std::string(STORE);

  int sync_calls = 0;
  bool last_manual = false;
  bool last_force_full = false;

  bool sync(bool manual, bool force_full) override {
    fail_if_asked();
    // Counted after the failure check: a sync() refused through fail_with leaves the count and
    // both last_ flags as they were.
    ++sync_calls;
    last_manual = manual;
    last_force_full = force_full;
    // The hook runs before facts_after is applied, so facts_after overwrites whatever the hook put
    // in `current`.
    if (on_sync) on_sync();
    if (facts_after) current = *facts_after;
    return sync_result;
  }
  Json get_status() override {
    fail_if_asked();
    return status;
  }
  bool test_connection() override {
    fail_if_asked();
    return connection;
  }
  std::int64_t force_upsert_all() override {
    fail_if_asked();
    return upserted;
  }
  std::int64_t cleanup_orphaned_data() override {
    fail_if_asked();
    return purged;
  }
  // This and facts() do not go through fail_if_asked, so they keep answering while fail_with is
  // set.
  std::optional<std::string> store_uuid() override { return store; }
  Facts facts() override { return current; }

 private:
  void fail_if_asked() const {
    if (fail_with) throw std::runtime_error(*fail_with);
  }
};

class SyncTill : public kov::testing::TillTest {
 protected:
  SyncTill() {
    options_ = till_.testing_options();
    // The callback captures `this` and so do the handlers made inside it, so the fixture must
    // outlive the application that holds them.
    options_.services.blueprints = [this](const routes::network::LocalIp& ip) {
      auto blueprints = app::default_blueprints(ip);
      for (auto& b : blueprints) {
        // The sync blueprint is replaced in its own slot, which keeps the order of the list and
        // leaves the others as they are.
        if (b.name() != "sync") continue;
        routes::sync::Options options;
        // The members are read when this is called, not when the blueprint is built, so a test can
        // still set use_factory_manager or call without_manager() in its body.
        options.manager = [this](web::App& app) -> std::shared_ptr<SyncControl> {
          if (use_factory_manager) return routes::sync::factory_manager(app);
          return manager_;
        };
        b = routes::sync::bp(options);
      }
      // A page that runs the guarded call over an operation the test gives.
      web::Blueprint probe("sync_probe", "/_test");
      probe.route(
          "/guarded", {"GET"},
          [this](web::Request& req) {
            // guarded_operation is read at the request, so the test must set it before asking for
            // the page.
            return web::jsonify(routes::sync::safe_db_operation(
                req, guarded_operation, {{"fallback", true}}, "probe operation"));
          },
          "guarded");
      blueprints.push_back(std::move(probe));
      return blueprints;
    };
    orm::Session s = db();
    s.add(models::Store::create({{"uuid", STORE}, {"name", "Corner Shop"}}));
    s.add(models::Store::create({{"uuid", OTHER_STORE}, {"name", "Other Shop"}}));
    kov::testing::add_branch(s, BRANCH, STORE, "Main");
    // The stores and the branch are committed before the device that is enrolled into them.
    s.commit();
    device_uuid_ = kov::testing::add_active_device(*app_, s, STORE, BRANCH, "perm-till", TILL_KEY);
    // Only the first entry names std::pair: the list's type is deduced from it, and the bare
    // braces convert to it.
    for (const auto& [name, role] :
         {std::pair{"owner", "owner"}, {"admin", "admin"}, {"cashier", "cashier"}}) {
      // sign_in rebuilds this password from the name, so the two must change together: "admin" has
      // "pass-admin".
      s.add(kov::testing::new_user(name, std::string("pass-") + name, role, std::string(STORE)));
    }
    s.commit();
  }

  // Not to be called after without_manager(), which leaves the pointer null.
  ScriptedManager& manager() { return *manager_; }
  void without_manager() { manager_.reset(); }

  void sign_in(const std::string& username) {
    // A failed ASSERT returns from this helper only; the test that called it runs on.
    ASSERT_EQ(kov::testing::post_login(client(), username, "pass-" + username).status, 302);
  }

  static web::RequestOptions json_body(Json body = Json::object()) {
    web::RequestOptions o;
    o.json = std::move(body);
    o.headers.set("Accept", "application/json");
    return o;
  }
  static web::RequestOptions bearer(const std::string& header) {
    web::RequestOptions o;
    o.headers.set("Accept", "application/json");
    // The header is sent as given, so the caller writes the scheme too; an empty string sends no
    // Authorization at all.
    if (!header.empty()) o.headers.set("Authorization", header);
    return o;
  }

  using Outbox = kov::testing::sync_rows::Outbox;
  std::string add_outbox(const Outbox& spec) {
    // serial_ is shared with add_conflict, so an outbox row followed by a conflict get 1 and 2,
    // never the same number.
    auto op = kov::testing::sync_rows::outbox(spec, STORE, ++serial_);
    orm::Session s = db();
    s.add(op);
    s.commit();
    return op->uuid;
  }

  std::shared_ptr<models::OperationLog> outbox_row(const std::string& uuid) {
    orm::Session s = db();
    return s.get<models::OperationLog>(orm::Value(uuid));
  }

  void add_cycle(const std::string& status, std::chrono::minutes ago, std::optional<double> seconds = 2.0,
                 int pushed = 1, int pulled = 2, const std::string& store = STORE) {
    orm::Session s = db();
    // The device is this till's even when `store` names the other store.
    s.add(kov::testing::sync_rows::cycle(status, ago, seconds, pushed, pulled, store, device_uuid_));
    s.commit();
  }

  void add_meta(const std::string& table, std::optional<std::chrono::minutes> verified_ago,
                std::optional<std::chrono::minutes> checkpoint_ago, const std::string& store = STORE) {
    auto meta = std::make_shared<models::SyncMeta>();
    meta->store_uuid = store;
    meta->table_name = table;
    // An age that is not given leaves the field as the model made it; 90 minutes stores the time
    // 90 minutes before now.
    if (verified_ago) meta->last_verified_at = orm::utc_now() - *verified_ago;
    if (checkpoint_ago) meta->checkpoint = orm::utc_now() - *checkpoint_ago;
    orm::Session s = db();
    s.add(meta);
    s.commit();
  }

  // resolved_at is a point in time, not an age as in add_meta.
  void add_conflict(const std::string& table, std::optional<orm::Timestamp> resolved_at,
                    const std::string& store = STORE) {
    orm::Session s = db();
    s.add(kov::testing::sync_rows::conflict(table, resolved_at, store, ++serial_));
    s.commit();
  }

  std::string device_uuid_;
  std::function<Json()> guarded_operation;
  // The pages use the application's own sync manager (the "sync_manager" extension) instead.
  bool use_factory_manager = false;

 private:
  std::shared_ptr<ScriptedManager> manager_ = std::make_shared<ScriptedManager>();
  int serial_ = 0;
};

}  // namespace kov::sync_route_testing
