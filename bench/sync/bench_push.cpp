// Push throughput: a till's database with 10,000 pending changes (sales with their items and stock
// movements) is pushed to the cloud stand-in by the sync engine, table by table in the sync tick's
// batches (1,000 rows).
// The same bulk-upsert payloads are then replayed straight into the database through psql, and the
// same rows loaded with COPY as the ceiling; records per second for each.
// Run: ./bench_push [sales] [rows per table and round]
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cloud/cluster.h"
#include "cloud_client/supabase_client.h"
#include "config/logging_config.h"
#include "config/utils.h"
#include "migrations/read_indexes.h"
#include "models/registry.h"
#include "platform/crypto/crypto.h"
#include "platform/http/client.h"
#include "support/pg.h"
#include "support/push_till.h"
#include "sync/engine/push.h"
#include "sync/engine/queue.h"
#include "sync/engine/scheduler.h"
#include "sync/shop_data.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Reads a monotonic clock, so a change of the system time during a run cannot distort a figure.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The real HTTP client, keeping the body of every bulk-upsert request for the replays.
class Recording : public kov::http::Sender {
 public:
  // Whole request bodies in the order they were sent. main reads them only after the push loop has
  // ended, once for the psql script and once for the COPY rows.
  std::vector<json> payloads;
  kov::http::Response send(const kov::http::Request& request) override {
    // Parsed before sending, so a request that then fails is kept too, and the parsing counts in
    // the measured push time.
    if (request.url.find("rpc/sync_bulk_upsert") != std::string::npos)
      payloads.push_back(json::parse(request.body));
    return inner_.send(request);
  }

 private:
  kov::http::Client inner_;
};

using kov::bench::PgConn;
using kov::bench::PgResult;
void exec(PGconn* conn, const std::string& sql) { kov::bench::pg_exec(conn, sql); }

// Removes what a run stored, children first, keeping the store and its till.
void clear_cloud(PGconn* conn) {
  // The push's own table order walked backwards. It runs before each replay, so both the upserts
  // and COPY fill emptied tables as the push did.
  const auto& order = kov::sync::engine::table_order();
  for (auto it = order.rbegin(); it != order.rend(); ++it)
    if (*it != "store" && *it != "device_registry") exec(conn, "DELETE FROM public." + *it);
}

// One value in COPY's text format. Null becomes a bare \N, while a string holding those same two
// characters becomes \\N, so the two stay distinct.
std::string copy_text(const json& v) {
  if (v.is_null()) return "\\N";
  // dump() would put quotes round a string, so strings are taken raw. Numbers, arrays and objects
  // go in as their JSON text.
  std::string s = v.is_string()    ? v.get<std::string>()
                  : v.is_boolean() ? (v.get<bool>() ? "t" : "f")
                                   : v.dump();
  std::string out;
  for (char c : s) {
    // Tab separates fields, newline ends a row and backslash starts an escape, so these must not
    // appear raw in a value. UTF-8 text passes unchanged, since no byte of a multi-byte character
    // equals one of them.
    if (c == '\\' || c == '\t' || c == '\n' || c == '\r') {
      out += '\\';
      out += c == '\t' ? 't' : c == '\n' ? 'n' : c == '\r' ? 'r' : '\\';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int sales = argc > 1 ? std::atoi(argv[1]) : 1427;  // 7 records each, about 10,000 with the rest
  // Rows per table and round: the sync tick's own figure unless given.
  const std::int64_t limit = argc > 2 ? std::atoll(argv[2]) : kov::sync::engine::kTickPushLimit;
  try {
    // Declared first, so destroyed last: the till's database and the replay script are put in its
    // directory.
    kov::bench::CloudCluster cluster(KOV_CLOUD_SCRIPT, KOV_CLOUD_GATEWAY, KOV_CLOUD_SCHEMA);
    const kov::bench::CloudEnv env = cluster.env();
    const std::string &url = env.url, &anon = env.anon_key, &dsn = env.pg_dsn;

    // The store and its till, enrolled through the service role.
    const std::string store = kov::models::new_uuid(), branch = kov::models::new_uuid();
    kov::bench::Enrolment enrolment(url, env.service_key);
    enrolment.store(store, "Bench");
    const auto till = enrolment.till(store, "bench-till");
    const std::string& device = till.device;

    // The till's database with its day of trade.
    const std::string local = cluster.dir() + "/pos.db";
    auto tenant = std::make_shared<kov::models::MapTenantSettings>();
    tenant->set("STORE_UUID", store);
    tenant->set("BRANCH_UUID", branch);
    tenant->set("DEVICE_UUID", device);
    // Installed before the first record is created, because the data model fills a new record's
    // tenant from these settings.
    kov::models::set_tenant_settings(tenant);
    kov::orm::Session session(kov::config::create_encrypted_connection(local), kov::models::make_events());
    kov::bench::create_till_schema(session);
    auto store_row = std::make_shared<kov::models::Store>();
    store_row->uuid = store;
    store_row->store_uuid = store;
    store_row->name = "Bench";
    session.add(store_row);
    auto branch_row = std::make_shared<kov::models::Branch>();
    branch_row->uuid = branch;
    branch_row->store_uuid = store;
    branch_row->name = "Main";
    session.add(branch_row);
    session.commit();
    // The 3 is the items per sale. The default sales count and the wording of the report rest on
    // it: 1,427 sales x (1 sale + 3 items + 3 movements) = 9,989 records.
    kov::sync::testing::add_trade(session, store, sales, 3, 20);
    // The sync thread has a session of its own, not the one that wrote the day's trade.
    kov::orm::Session sync_session(kov::config::create_encrypted_connection(local),
                                   kov::models::make_events());
    // Queueing, de-duplication and counting come before the clock starts. The count is taken last,
    // as the number of rows the push has to reach.
    kov::sync::engine::enqueue_unsynced(sync_session, store, device, branch);
    kov::sync::engine::dedupe_pending(sync_session, store);
    const auto pending = kov::sync::engine::pending_count(sync_session, store);

    kov::web::Settings settings;
    auto recording = std::make_shared<Recording>();
    kov::cloud_client::SupabaseClient client(
        url, anon, kov::bench::till_client_options(settings, store, branch, till, recording));
    kov::sync::engine::PushContext context{client, {}, {}};

    // 1. the sync engine's push
    auto start = Clock::now();
    std::int64_t pushed = 0;
    // The limit applies per table, so the largest table sets the number of rounds: 1,427 sales
    // have 4,281 items, which at 1,000 a round take five. The cap of 100 ends a push that keeps
    // reporting more; a limit under 43 cannot carry those items within it, and the check below
    // then throws.
    for (int round = 0; round < 100; ++round) {
      auto r = kov::sync::engine::push_all(sync_session, context, store, limit);
      pushed += r.pushed;
      if (!r.has_more) break;
    }
    const double push_seconds = seconds_since(start);
    // The replays and the ratio compare equal work, so a partial push ends the run.
    if (pushed != pending)
      throw std::runtime_error("pushed " + std::to_string(pushed) + " of " + std::to_string(pending));

    PgConn conn(PQconnectdb(dsn.c_str()), &PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK) throw std::runtime_error("no database connection");

    // 2. the same payloads through sync_bulk_upsert, straight from psql, as the gateway runs them
    clear_cloud(conn.get());
    const std::string script = cluster.dir() + "/replay.sql";
    {
      // The inner block closes the file, and so flushes it, before psql reads it.
      std::ofstream out(script);
      const json headers = {{"x-store-uuid", store}, {"x-device-key", till.key}};
      for (const json& body : recording->payloads) {
        // Each payload gets its own transaction, since both the headers setting and the role last
        // only until COMMIT. Authorisation runs before the switch to the request role. Dollar
        // quoting lets the JSON keep its quotes unescaped, and length() reduces the answer to one
        // number.
        out << "BEGIN;\nSELECT set_config('request.headers', $h$" << headers.dump()
            << "$h$, true);\nSELECT kov_cloud.authorise_request();\nSET LOCAL ROLE kov_anon;\n"
            << "SELECT length(sync_bulk_upsert($p$" << body["payload"].dump()
            << "$p$::jsonb)::text);\nCOMMIT;\n";
      }
    }
    // The time includes starting psql, connecting and reading the script. ON_ERROR_STOP turns an
    // SQL error into a non-zero exit status, and -X ignores any personal psql start-up file.
    start = Clock::now();
    if (std::system(("psql -X -q -v ON_ERROR_STOP=1 '" + dsn + "' -f " + script + " >/dev/null").c_str()) !=
        0)
      throw std::runtime_error("the psql replay failed");
    const double psql_seconds = seconds_since(start);

    // 3. the same rows with COPY, one per table
    clear_cloud(conn.get());
    // The map sorts by table name, so table_seq keeps the order in which the push first sent each
    // table; loading follows it, so that rows others refer to come first.
    std::map<std::string, std::vector<json>> rows_by_table;
    std::vector<std::string> table_seq;
    for (const json& body : recording->payloads)
      for (const json& batch : body["payload"]["batches"]) {
        const std::string t = batch["table"];
        if (t == "store") continue;  // kept: the till's enrolment hangs on it
        if (!rows_by_table.count(t)) table_seq.push_back(t);
        for (const json& r : batch["records"]) rows_by_table[t].push_back(r);
      }
    std::size_t copied = 0;
    start = Clock::now();
    // One transaction spans all tables. The column look-ups, the building of the text and the
    // COMMIT fall within the measured time.
    exec(conn.get(), "BEGIN");
    for (const std::string& t : table_seq) {
      // Payload records may carry keys the table has no column for, and COPY would reject those
      // names. The temporary parameter array lives until the full statement ends, so the pointer
      // holds during the call.
      PgResult cols(
          PQexecParams(conn.get(),
                       "SELECT column_name FROM information_schema.columns WHERE table_schema = 'public' "
                       "AND table_name = $1",
                       1, nullptr, std::vector<const char*>{t.c_str()}.data(), nullptr, nullptr, 0),
          &PQclear);
      std::set<std::string> columns;
      for (int i = 0; i < PQntuples(cols.get()); ++i) columns.insert(PQgetvalue(cols.get(), i, 0));
      std::vector<std::string> used;
      // The first record fixes the columns for the whole table; a later record without one of them
      // gets \N there.
      for (const auto& [k, v] : rows_by_table[t].front().items())
        if (columns.count(k)) used.push_back(k);
      std::string data;
      for (const json& r : rows_by_table[t]) {
        for (std::size_t i = 0; i < used.size(); ++i)
          data += (i ? "\t" : "") + copy_text(r.contains(used[i]) ? r[used[i]] : json());
        data += '\n';
        ++copied;
      }
      // Same order as the fields in data, because COPY matches them by position.
      std::string list;
      for (const auto& c : used) list += (list.empty() ? "\"" : ",\"") + c + "\"";
      PgResult begin(PQexec(conn.get(), ("COPY public." + t + " (" + list + ") FROM STDIN").c_str()),
                     &PQclear);
      if (PQresultStatus(begin.get()) != PGRES_COPY_IN) throw std::runtime_error(PQerrorMessage(conn.get()));
      // The whole table goes in one call whose length is an int, so its text must stay below 2
      // GiB. The null argument ends the data normally; a message there would make the COPY fail.
      if (PQputCopyData(conn.get(), data.data(), static_cast<int>(data.size())) != 1 ||
          PQputCopyEnd(conn.get(), nullptr) != 1)
        throw std::runtime_error(PQerrorMessage(conn.get()));
      // The server's verdict on the rows, such as a broken constraint, arrives only with this
      // result.
      PgResult done(PQgetResult(conn.get()), &PQclear);
      if (PQresultStatus(done.get()) != PGRES_COMMAND_OK)
        throw std::runtime_error(t + ": " + PQerrorMessage(conn.get()));
    }
    exec(conn.get(), "COMMIT");
    const double copy_seconds = seconds_since(start);

    std::printf(
        "%lld pending changes (%d sales of 3 items, their movements, products, user, store, branch), "
        "%lld rows per table and round\n",
        static_cast<long long>(pending), sales, static_cast<long long>(limit));
    auto report = [](const char* what, std::size_t n, double s) {
      std::printf("%-52s %8.3f s  %10.0f records/s\n", what, s, n / s);
    };
    report("push_all (queue, payloads, request, settle)", static_cast<std::size_t>(pushed), push_seconds);
    report("same payloads, sync_bulk_upsert through psql", static_cast<std::size_t>(pushed), psql_seconds);
    // Uses its own count, as the skipped store row makes it smaller than pushed.
    report("same rows, COPY (ceiling, store row kept)", copied, copy_seconds);
    // Both times cover the same rows, so their quotient is the ratio of the rates: a 2 s replay
    // against a 4 s push gives 50%.
    std::printf("push / psql replay of its own payloads: %.1f%% (goal: at least 50%%)\n",
                100.0 * psql_seconds / push_seconds);
    const auto& t = context.timings;
    std::printf(
        "push split (main thread, s): reading %.3f, building %.3f, waiting for the cloud %.3f, settling "
        "%.3f, counting %.3f; cloud calls %.3f s in %lld requests (psql replay of them %.3f s)\n",
        t.reading, t.building, t.waiting, t.settling, t.counting, t.calling,
        static_cast<long long>(t.requests), psql_seconds);
    kov::models::set_tenant_settings(nullptr);
    return 0;
  } catch (const std::exception& e) {
    // Failed set-up, a short push or a failed replay ends here with status 1. A missed goal is
    // only printed and still returns 0.
    std::cerr << "bench_push: " << e.what() << "\n";
    return 1;
  }
}
