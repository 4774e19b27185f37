// Load driver for the cloud stand-in: pushes 10,000 product records in batches of 250 through the
// gateway (sync_bulk_upsert, then the REST upsert) and inserts the same number of rows with one COPY,
// reporting records per second for each. Run: ./bench_cloud [records] [batch]
#include <httplib.h>
#include <libpq-fe.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "cloud/cluster.h"
#include "platform/crypto/crypto.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Turns 16 random bytes into 32 hex digits, sets the version digit to 4 and cuts the text into
// groups of 8, 4, 4, 4 and 12.
std::string uuid() {
  std::string hex = kov::crypto::token_hex(16);
  hex[12] = '4';
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// One product as the gateway takes it. The SKU carries the start of the store's uuid, so number 7
// of two stores gets different SKUs. Prices repeat every 100 products, from 0 to 123.75. The COPY
// text in main spells out the same columns and has to change along with this.
json product_row(const std::string& store, int i) {
  return {{"uuid", uuid()},
          {"store_uuid", store},
          {"device_uuid", "bench-device"},
          {"branch_uuid", nullptr},
          {"name", "Product " + std::to_string(i)},
          {"sku", "SKU-" + store.substr(0, 8) + "-" + std::to_string(i)},
          {"price", 1.25 * (i % 100)},
          {"quantity", "12.500"},
          {"created_at", "2024-05-01T10:00:00+00:00"},
          {"last_updated", "2024-05-01T10:00:00+00:00"},
          {"deleted", false},
          {"vector_clock", {{"bench-device", 1}}}};
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Throws on a missing answer as well as on a wrong status, with the body in the message.
// Exceptions are used instead of an exit so that the cluster's destructor still runs.
void check(const httplib::Result& r, int status, const char* what) {
  if (!r || r->status != status)
    throw std::runtime_error(std::string(what) +
                             " failed: " + (r ? std::to_string(r->status) + " " + r->body : "no answer"));
}

}  // namespace

int main(int argc, char** argv) {
  int records = argc > 1 ? std::atoi(argv[1]) : 10000;
  int batch = argc > 2 ? std::atoi(argv[2]) : 250;
  try {
    // Declared first inside the try block, so any later failure destroys the client and the
    // connection first, then stops the cluster and removes its folder, before the message is
    // printed.
    kov::bench::CloudCluster cluster(KOV_CLOUD_SCRIPT, KOV_CLOUD_GATEWAY, KOV_CLOUD_BENCH_SCHEMA);
    kov::bench::CloudEnv env = cluster.env();
    httplib::Client client(env.url);
    // Sends small writes at once instead of letting TCP hold them back to be joined, a wait that
    // would otherwise count as gateway time.
    client.set_tcp_nodelay(true);
    client.set_keep_alive(true);
    client.set_read_timeout(std::chrono::seconds(60));

    // A till speaks for its store with its device key; the store and its till are enrolled through the
    // service role.
    std::map<std::string, std::string> device_keys;
    auto headers_for = [&](const std::string& store) {
      return httplib::Headers{{"apikey", env.anon_key},
                              {"Authorization", "Bearer " + env.anon_key},
                              {"x-store-uuid", store},
                              {"x-device-key", device_keys[store]},
                              {"Prefer", "return=representation"}};
    };
    const httplib::Headers service = {{"apikey", env.service_key},
                                      {"Authorization", "Bearer " + env.service_key},
                                      {"Prefer", "return=minimal"}};
    // Pushes the store row first and then the device row that refers to it. The key is remembered
    // before it is sent, so later requests carry the same key that was registered.
    auto new_store = [&] {
      std::string store = uuid();
      json row = {{"uuid", store},
                  {"name", "Bench"},
                  {"store_uuid", store},
                  {"last_updated", "2024-05-01T10:00:00+00:00"},
                  {"created_at", "2024-05-01T10:00:00+00:00"}};
      check(client.Post("/rest/v1/store", service, row.dump(), "application/json"), 201, "store push");
      device_keys[store] = "dk-" + kov::crypto::token_hex(16);
      json device = {{"uuid", uuid()},
                     {"store_uuid", store},
                     {"stable_identifier", uuid()},
                     {"activation_status", "active"},
                     {"is_active", true},
                     {"device_key", device_keys[store]}};
      check(client.Post("/rest/v1/device_registry", service, device.dump(), "application/json"), 201,
            "till enrolment");
      return store;
    };

    // 1. sync_bulk_upsert, the tills' push path
    std::string store = new_store();
    // The rows are made before the clock starts. Grouping them into batches and writing them as
    // JSON is still timed, as a part of each push.
    std::vector<json> rows;
    for (int i = 0; i < records; ++i) rows.push_back(product_row(store, i));
    auto start = Clock::now();
    std::size_t accepted = 0;
    // The last batch may be short: 10000 records in batches of 250 make 40 requests, while 1000 in
    // batches of 300 end with one of 100.
    for (int at = 0; at < records; at += batch) {
      json list = json::array();
      for (int i = at; i < std::min(records, at + batch); ++i) list.push_back(rows[i]);
      json body = {{"payload", {{"batches", json::array({{{"table", "product"}, {"records", list}}})}}}};
      auto r =
          client.Post("/rest/v1/rpc/sync_bulk_upsert", headers_for(store), body.dump(), "application/json");
      check(r, 200, "sync_bulk_upsert");
      json answer = json::parse(r->body);
      // A 200 answer can still list errors in its body, so the status alone does not prove that
      // the rows were taken.
      if (!answer["errors"].empty()) throw std::runtime_error("push refused: " + answer["errors"].dump());
      // Each request carries one table batch, so its accepted records are found under index 0.
      accepted += answer["batches"][0]["accepted"].size();
    }
    double rpc_seconds = seconds_since(start);
    if (accepted != static_cast<std::size_t>(records))
      throw std::runtime_error("not every record was accepted");

    // 2. the REST upsert with merge-duplicates, same batches
    std::string rest_store = new_store();
    std::vector<json> rest_rows;
    for (int i = 0; i < records; ++i) rest_rows.push_back(product_row(rest_store, i));
    start = Clock::now();
    for (int at = 0; at < records; at += batch) {
      json list = json::array();
      for (int i = at; i < std::min(records, at + batch); ++i) list.push_back(rest_rows[i]);
      auto h = headers_for(rest_store);
      // httplib keeps headers in a multimap, so adding a second Prefer would leave the first in
      // place. The old one goes before the new one is added.
      h.erase("Prefer");
      h.emplace("Prefer", "resolution=merge-duplicates,return=minimal");
      check(client.Post("/rest/v1/product?on_conflict=uuid", h, list.dump(), "application/json"), 201,
            "REST upsert");
    }
    double rest_seconds = seconds_since(start);

    // 3. the same number of rows with one COPY, straight into the database
    std::string copy_store = new_store();
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(env.pg_dsn.c_str()), &PQfinish);
    // PQconnectdb returns an object even when the connection fails, so the status has to be asked
    // for. The deleter frees that object on every way out.
    if (PQstatus(conn.get()) != CONNECTION_OK) throw std::runtime_error("no database connection");
    std::string data;
    for (int i = 0; i < records; ++i) {
      json r = product_row(copy_store, i);
      // A row in COPY's text format: tabs between columns, \N for null, f for false, a newline at
      // the end. The order follows the column list of the COPY command below. The values hold no
      // tab, newline or backslash, so nothing is escaped.
      data += r["uuid"].get<std::string>() + "\t" + copy_store + "\tbench-device\t\\N\t" +
              r["name"].get<std::string>() + "\t" + r["sku"].get<std::string>() + "\t" +
              std::to_string(r["price"].get<double>()) +
              "\t12.500\t2024-05-01T10:00:00+00:00\t2024-05-01T10:00:00+00:00\tf\t{\"bench-device\": 1}\n";
    }
    // The clock starts with the connection open and the text ready, so the figure is the
    // database's work and the transfer, without the making of rows.
    start = Clock::now();
    std::unique_ptr<PGresult, decltype(&PQclear)> begin(
        PQexec(conn.get(),
               "COPY product (uuid, store_uuid, device_uuid, branch_uuid, name, sku, price, quantity, "
               "created_at, "
               "last_updated, deleted, vector_clock) FROM STDIN"),
        &PQclear);
    if (PQresultStatus(begin.get()) != PGRES_COPY_IN) throw std::runtime_error(PQerrorMessage(conn.get()));
    if (PQputCopyData(conn.get(), data.data(), static_cast<int>(data.size())) != 1 ||
        PQputCopyEnd(conn.get(), nullptr) != 1)
      throw std::runtime_error(PQerrorMessage(conn.get()));
    // The end of the data is not yet success. The server reports a refused row or a broken
    // constraint in this result, and waiting for it also brings the completed insert into the
    // measured time.
    std::unique_ptr<PGresult, decltype(&PQclear)> done(PQgetResult(conn.get()), &PQclear);
    if (PQresultStatus(done.get()) != PGRES_COMMAND_OK) throw std::runtime_error(PQerrorMessage(conn.get()));
    double copy_seconds = seconds_since(start);

    auto report = [&](const char* what, double s) {
      std::printf("%-44s %8.3f s  %10.0f records/s\n", what, s, records / s);
    };
    std::printf("%d records, batches of %d\n", records, batch);
    report("sync_bulk_upsert through the gateway", rpc_seconds);
    report("REST upsert (merge-duplicates) through it", rest_seconds);
    report("one COPY into the database", copy_seconds);
    // The record counts are equal, so the ratio of the rates is the inverse ratio of the times: a
    // COPY of 0.2 s against a push of 2 s gives 10.0%.
    std::printf("gateway push / COPY: %.1f%%\n", 100.0 * copy_seconds / rpc_seconds);
  } catch (const std::exception& e) {
    std::cerr << "bench_cloud: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
