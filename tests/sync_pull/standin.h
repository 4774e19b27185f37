// The fixture of the pull's tests against the cloud stand-in: a store of its own in the cloud, a till
// database of its own, a cloud client with fast retries, seeding through the sync function, scripted
// answers and the store's recorded requests.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/fmt/fmt.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "cloud/support.h"
#include "cloud_client/fakes.h"
#include "models/logs.h"
#include "platform/http/client.h"
#include "platform/pg/pg.h"
#include "support/log_capture.h"
#include "sync/engine/pull.h"
#include "sync_pull/support.h"

namespace kov::sync::engine::testing {

namespace cloud = kov::cloud::testing;
using nlohmann::json;

// Called with each request before it is sent, on the thread that sends it.
using BeforeSend = std::function<void(const http::Request&)>;

// The real HTTP client with a short read time-out while a test scripts the cloud's answers, so that a
// scripted cloud that does not answer fails fast. Unscripted, the requests keep their own time-outs: a
// cloud slowed by a busy machine is no failure of what a test looks at.
class ShortTimeoutSender : public http::Sender {
 public:
  explicit ShortTimeoutSender(const BeforeSend* before_send = nullptr, const std::atomic<bool>* scripted = nullptr)
      : before_send_(before_send), scripted_(scripted) {}
  http::Response send(const http::Request& request) override {
    if (before_send_ != nullptr && *before_send_) (*before_send_)(request);
    if (scripted_ != nullptr && !scripted_->load()) return inner_.send(request);
    http::Request copy = request;
    http::Timeouts t = copy.timeouts.value_or(http::Timeouts{});
    t.read = std::chrono::milliseconds(150);
    copy.timeouts = t;
    return inner_.send(copy);
  }

 private:
  const BeforeSend* before_send_;
  const std::atomic<bool>* scripted_;
  http::Client inner_;
};

inline std::string stamp(int second, int minute = 0) {
  return fmt::format("2024-05-01T10:{:02}:{:02}+00:00", minute, second);
}

class PullStandIn : public ::testing::Test {
 protected:
  PullStandIn() : store(cloud::new_store()), till(store, cloud::new_uuid(), cloud::new_uuid()) {
    settings.update({{"STORE_UUID", store},
                     {"DEVICE_UUID", till.settings().get("DEVICE_UUID").value()},
                     {"DEVICE_KEY", cloud::device_key_of(store)}});
  }
  ~PullStandIn() override { unscript(); }

  cloud_client::SupabaseClient& client() {
    if (!client_) {
      cloud_client::SupabaseClientOptions o;
      o.settings = &settings;
      o.clock = &clock;  // retry pauses pass at once
      o.transport = std::make_shared<ShortTimeoutSender>(&before_send, &scripted_);
      o.logger = std::make_shared<spdlog::logger>("pull-test", std::make_shared<kov::testing::CaptureSink>());
      client_ =
          std::make_unique<cloud_client::SupabaseClient>(cloud::cloud_env().url, cloud::cloud_env().anon_key, o);
    }
    return *client_;
  }
  orm::Session& session() { return till.session(); }

  json product(const std::string& sku, const std::string& last_updated, json extra = json::object()) {
    json fields = {{"name", "Item " + sku}, {"sku", sku}, {"cost_price", 1.5}, {"selling_price", 2.0}};
    fields.update(extra);
    return cloud::tenant_row(store, fields, last_updated);
  }
  void seed(const std::string& table, const json& rows) {
    json answer = cloud::bulk_upsert(cloud::Caller::anon(store), {{table, rows}});
    ASSERT_EQ(answer["errors"], json::array()) << answer.dump();
  }
  // Scripted answers for this store's reads of one table.
  void script(const std::string& table, json answers) {
    for (auto& a : answers) {
      a["match_headers"] = {{"x-store-uuid", store}};
      a["method"] = "GET";
      a["path_prefix"] = "/rest/v1/" + table;
    }
    scripted_ = true;
    ASSERT_EQ(cloud::control_post("/script", {{"answers", answers}}).status, 200);
  }
  // This store's page requests of a table since the last forget(table).
  int page_requests(const std::string& table) { return all_requests(table) - baseline_[table]; }
  void forget(const std::string& table) { baseline_[table] = all_requests(table); }
  void unscript() {
    cloud::control_delete("/script" + cloud::query({{"x-store-uuid", store}}));
    scripted_ = false;
  }

  // The `last_updated` checkpoint of a table, and its arrival checkpoint.
  models::SyncMeta::Cursor cursor(const std::string& table) {
    return models::SyncMeta::get_cursor(session(), store, table);
  }
  models::SyncMeta::Cursor arrival(const std::string& table) {
    return models::SyncMeta::get_cursor(session(), store, arrival_checkpoint_key(table));
  }
  // The uuids of rows written by one upsert, in the order they arrived: the cloud writes a batch in
  // uuid order, each row at its own clock reading.
  static std::vector<std::string> arrival_order(const json& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["uuid"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The cloud's own database, for what no client can do.
  pg::PgConnection& cloud_db() {
    if (!pg_) pg_ = std::make_unique<pg::PgConnection>(cloud::cloud_env().pg_dsn);
    return *pg_;
  }
  // Runs one statement ($1: this store) on the cloud as a backfill would, without the triggers.
  void cloud_untriggered(const std::string& sql) {
    cloud_db().exec("SET session_replication_role = replica");
    cloud_db().exec(sql, {store});
    cloud_db().exec("SET session_replication_role = DEFAULT");
  }
  // The store's rows of `table` arrived an hour earlier than they did: rows a till has read lie
  // outside the window its next pull reads again, as after any quiet hour.
  void arrived_an_hour_earlier(const std::string& table) {
    cloud_untriggered("UPDATE public." + table + " SET arrived_at = arrived_at - interval '1 hour' WHERE " +
                      (table == "store" ? "uuid" : "store_uuid") + " = $1");
  }
  std::int64_t outbox_rows() { return till.count("SELECT COUNT(*) FROM operation_log"); }
  std::int64_t local_products() { return till.count("SELECT COUNT(*) FROM product"); }

  std::string store;
  TillDatabase till;
  web::Settings settings;
  sys::TestClock clock;
  // Set before the first request: holds or watches the client's requests as they go.
  BeforeSend before_send;
  std::atomic<bool> scripted_{false};

 private:
  int all_requests(const std::string& table) {
    json requests =
        cloud::control_get("/requests" + cloud::query({{"x-store-uuid", store}})).data()["requests"];
    int n = 0;
    for (const auto& r : requests) n += r["method"] == "GET" && r["path"] == "/rest/v1/" + table;
    return n;
  }

  std::unique_ptr<cloud_client::SupabaseClient> client_;
  std::unique_ptr<pg::PgConnection> pg_;
  std::map<std::string, int> baseline_;
};

}  // namespace kov::sync::engine::testing
