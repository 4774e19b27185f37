// The customer, sales and owner paths of a shop that has grown, each beside an anchor measured in the
// same run, through the real server:
//   - a customer's details, for a customer with 5,000 sales and 10,000 instruments (anchor: a customer
//     of the same shop with 10 sales and 20 instruments), goal 1 s;
//   - a credit adjustment that clears 2,000 open receivables (anchor: one that clears 10), goal 2 s;
//   - the sale editor's feed of every product and customer, and the owner's deleted-products list
//     (anchor: the same page on a small shop), goal 1 s;
//   - other customer, sales-history, RFM, owner and sync-status pages and buttons (anchor: the same on
//     the small shop), held to the pages' goal of 1 s;
//   - in process, as the scheduler and the status report run them: the purge of old tombstones and the
//     outbox's orphan check (anchor: the small shop).
// The grown shop is the seeding tool's store at 10,000 products, 10,000 customers and 100,000 sales (by
// default), seeded once; the small one has 100 products, 100 customers and 1,000 sales.
// Usage: bench_grown_shop [products 10000] [customers 10000] [sales 100000] [requests per page 3]
//                         [big customer's sales 5000] [receivables to clear 2000]
// Run it from the build folder (KOV_SOURCE_DIR names the source tree, default the parent folder).
#include <httplib.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/finance.h"
#include "models/stock_sales.h"
#include "models/sync_maintenance.h"
#include "models/tenancy.h"
#include "platform/crypto/password.h"
#include "platform/orm/orm.h"
#include "seed/seed_store.h"
#include "support/bench_till.h"
#include "sync/engine/status.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace orm = kov::orm;
namespace models = kov::models;

constexpr const char* kPassword = "bench-pass-1";

// INSERT ... SELECT of every column of the table from `from` (whose rows are named `src`), with the
// columns in `as` taking the SQL given instead of their own.
std::string copy_rows(const orm::Table& t, const std::map<std::string, std::string>& as,
                      const std::string& from) {
  std::string columns, values;
  for (const auto& c : t.columns()) {
    const std::string name = orm::quote_identifier(c.name());
    columns += (columns.empty() ? "" : ", ") + name;
    const auto it = as.find(c.name());
    values += (values.empty() ? "" : ", ") + (it == as.end() ? "src." + name : it->second);
  }
  return "INSERT INTO " + orm::quote_identifier(t.name()) + " (" + columns + ") SELECT " + values + " " +
         from;
}

// A shop: its till served on loopback, with the owner signed in.
struct Shop {
  std::string name;
  std::unique_ptr<kov::bench::BenchTill> till;
  std::string owner;
  kov::bench::Served served;
  std::unique_ptr<httplib::Client> client;
  httplib::Headers headers;

  Shop(std::string label, const kov::bench::SeedCounts& counts) : name(std::move(label)) {
    till = std::make_unique<kov::bench::BenchTill>();
    owner =
        till->add_user("owner", "owner", kov::crypto::generate_password_hash(kPassword, "pbkdf2:sha256:1000"),
                       till->store_uuid);
    const auto start = Clock::now();
    kov::bench::seed_store([this] { return till->db().session(); }, counts, owner);
    std::printf("%s: seeded %lld products, %lld customers, %lld sales in %.1f s\n", name.c_str(),
                static_cast<long long>(counts.products), static_cast<long long>(counts.customers),
                static_cast<long long>(counts.sales), kov::bench::ms_since(start) / 1000);
  }

  void open() {
    served = kov::bench::serve(*till->app);
    client = std::make_unique<httplib::Client>("127.0.0.1", served.port);
    client->set_read_timeout(300, 0);
    const auto signed_in = kov::bench::sign_in(*client, "owner", kPassword);
    if (!signed_in.cookie) {
      std::printf("FAIL: could not sign in (%d %s)\n", signed_in.status, signed_in.body.c_str());
      std::exit(1);
    }
    headers = {{"Cookie", *signed_in.cookie},
               {"X-Requested-With", "XMLHttpRequest"},
               {"Origin", "http://127.0.0.1:" + std::to_string(served.port)}};
  }
  void close() {
    served.server->stop();
    client.reset();
  }

  orm::Session session() { return till->db().session(); }

  // Runs statements in one transaction.
  void sql(const std::vector<std::pair<std::string, orm::Params>>& statements) {
    orm::Session s = session();
    if (!s.begin_write()) throw std::runtime_error("no write lock");
    for (const auto& [text, params] : statements) s.execute(text, params);
    s.commit();
  }

  std::string add_customer(const std::string& label) {
    orm::Session s = session();
    auto c = std::make_shared<models::Customer>();
    c->name = label;
    c->phone = "09" + std::to_string(std::hash<std::string>{}(label) % 1000000000);
    c->store_uuid = till->store_uuid;
    c->allow_credit = true;
    s.add(c);
    s.commit();
    return c->uuid;
  }

  // Gives the customer `sales` of the seeded sales (copies of them, with their lines) with a receivable
  // each, and `others` more instruments (store credit, some settled, some deleted), every instrument with
  // its ledger entry, as a shop that has sold on credit keeps them.
  void give_history(const std::string& customer, const std::string& prefix, std::int64_t sales,
                    std::int64_t others) {
    const orm::Params p = {{"c", customer}, {"n", sales}, {"pre", prefix}, {"st", till->store_uuid}};
    const std::string picked =
        "(SELECT uuid FROM sale WHERE uuid NOT LIKE 'bench-%' ORDER BY rowid LIMIT :n)";
    std::vector<std::pair<std::string, orm::Params>> steps;
    steps.push_back(
        {copy_rows(models::Sale::orm_table(), {{"uuid", ":pre || src.uuid"}, {"customer_uuid", ":c"}},
                   "FROM sale src WHERE src.uuid IN " + picked),
         p});
    steps.push_back({copy_rows(models::SaleItem::orm_table(),
                               {{"uuid", ":pre || src.uuid"}, {"sale_uuid", ":pre || src.sale_uuid"}},
                               "FROM sale_item src WHERE src.sale_uuid IN " + picked),
                     p});
    const std::string fi_columns =
        "INSERT INTO financial_instrument (uuid, store_uuid, type, amount, outstanding_balance, start_date, "
        "status, customer_uuid, related_sale_uuid, recorded_by_user_uuid, is_system_generated, created_at, "
        "last_updated, last_synced, deleted, vector_clock) ";
    steps.push_back(
        {fi_columns +
             "SELECT :pre || 'fi-' || s.uuid, :st, 'Receivable', s.total, "
             "CASE WHEN s.rowid % 7 = 0 THEN 0 ELSE ROUND(s.total / 2, 2) END, DATE(s.sale_date), "
             "CASE WHEN s.rowid % 7 = 0 THEN 'Settled' ELSE 'Outstanding' END, :c, s.uuid, s.user_uuid, "
             "1, s.created_at, s.last_updated, s.last_updated, 0, '{}' FROM sale s WHERE s.customer_uuid = "
             ":c",
         p});
    steps.push_back(
        {fi_columns +
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < :k) "
             "SELECT :pre || 'fi-other-' || i, :st, CASE WHEN i % 3 = 0 THEN 'Receivable' ELSE 'Debt' END, "
             "10 + i % 90, CASE WHEN i % 5 = 0 THEN 0 ELSE 10 + i % 90 END, '2026-01-01', "
             "CASE WHEN i % 5 = 0 THEN 'Settled' ELSE 'Outstanding' END, :c, NULL, NULL, 0, "
             "strftime('%Y-%m-%d %H:%M:%S', '2025-01-01', '+' || i || ' minutes') || '.000000+00:00', "
             "'2026-01-01 00:00:00.000000+00:00', '2026-01-01 00:00:00.000000+00:00', i % 11 = 0, '{}' "
             "FROM n",
         {{"c", customer}, {"k", others}, {"pre", prefix}, {"st", till->store_uuid}}});
    ledger_and_balance(customer, steps);
    sql(steps);
  }

  // `n` open receivables of the customer, oldest first, of 10 to 59 each; answers what they add up to.
  double give_receivables(const std::string& customer, const std::string& prefix, std::int64_t n) {
    std::vector<std::pair<std::string, orm::Params>> steps;
    steps.push_back(
        {"INSERT INTO financial_instrument (uuid, store_uuid, type, amount, outstanding_balance, start_date, "
         "status, customer_uuid, is_system_generated, created_at, last_updated, last_synced, deleted, "
         "vector_clock) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < :k) "
         "SELECT :pre || 'rc-' || i, :st, 'Receivable', 10 + i % 50, 10 + i % 50, '2026-01-01', "
         "'Outstanding', :c, "
         "0, strftime('%Y-%m-%d %H:%M:%S', '2025-01-01', '+' || i || ' minutes') || '.000000+00:00', "
         "'2026-01-01 00:00:00.000000+00:00', '2026-01-01 00:00:00.000000+00:00', 0, '{}' FROM n",
         {{"c", customer}, {"k", n}, {"pre", prefix}, {"st", till->store_uuid}}});
    ledger_and_balance(customer, steps);
    sql(steps);
    orm::Session s = session();
    return s
        .execute("SELECT TOTAL(outstanding_balance) FROM financial_instrument WHERE customer_uuid = :c",
                 {{"c", customer}})
        .at(0)[0]
        .as_real();
  }

  static void ledger_and_balance(const std::string& customer,
                                 std::vector<std::pair<std::string, orm::Params>>& steps) {
    steps.push_back(
        {"INSERT INTO instrument_ledger_entry (uuid, store_uuid, instrument_uuid, amount, "
         "transaction_type, created_at, last_updated, last_synced, deleted, vector_clock) "
         "SELECT 'e-' || uuid, store_uuid, uuid, outstanding_balance, 'opening_other', created_at, "
         "last_updated, last_synced, 0, '{}' FROM financial_instrument WHERE customer_uuid = :c",
         {{"c", customer}}});
    steps.push_back(
        {"UPDATE customer SET current_credit_balance = (SELECT ROUND(TOTAL(CASE WHEN type = "
         "'Receivable' THEN outstanding_balance ELSE -outstanding_balance END), 6) FROM "
         "financial_instrument WHERE customer_uuid = :c AND status = 'Outstanding' AND deleted IS NOT 1) "
         "WHERE uuid = :c",
         {{"c", customer}}});
    // The rows were written whole: nothing is left for the money copies to work out.
    steps.push_back({"DELETE FROM money_copies_due", {}});
  }
};

// The p50 of `n` runs of a request (GET, or POST with a form body), or none when one did not answer
// `status` or found no answer.
std::optional<double> timed(Shop& shop, const std::string& path, int n, const std::string* form = nullptr,
                            int status = 200) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    const auto start = Clock::now();
    auto r = form ? shop.client->Post(path, shop.headers, *form, "application/x-www-form-urlencoded")
                  : shop.client->Get(path, shop.headers);
    ms.push_back(kov::bench::ms_since(start));
    if (!r || r->status != status) {
      std::printf("  %s %s: %s after %.1f ms\n", shop.name.c_str(), path.c_str(),
                  r ? ("answered " + std::to_string(r->status)).c_str() : "no answer", ms.back());
      return std::nullopt;
    }
  }
  std::sort(ms.begin(), ms.end());
  return kov::bench::percentile(ms, 0.5);
}

double in_process(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return kov::bench::ms_since(start);
}

void verdict(const std::string& name, std::optional<double> ms, const std::string& anchor,
             std::optional<double> anchor_ms, double goal_ms) {
  if (!ms || !anchor_ms) {
    std::printf("GOAL %s: no figure (see above); goal %.0f ms: NOT met\n", name.c_str(), goal_ms);
    return;
  }
  std::printf("GOAL %s: %.1f ms = %.2f x anchor (%s, %.1f ms); goal %.0f ms: %s\n", name.c_str(), *ms,
              *anchor_ms > 0 ? *ms / *anchor_ms : 0.0, anchor.c_str(), *anchor_ms, goal_ms,
              *ms <= goal_ms ? "met" : "NOT met");
}

// Marks every fifth product and every tenth customer deleted, long ago and synchronised since, as the
// tombstones a purge looks at; the products keep their bulk units.
void old_tombstones(Shop& shop) {
  shop.sql(
      {{"UPDATE product SET deleted = 1, deleted_at = '2020-01-01 00:00:00.000000+00:00', last_updated = "
        "'2020-01-01 00:00:00.000000+00:00', last_synced = '2020-01-01 00:00:00.000000+00:00' WHERE rowid % "
        "5 = 0",
        {}},
       {"UPDATE customer SET deleted = 1, deleted_at = '2020-01-01 00:00:00.000000+00:00', last_updated = "
        "'2020-01-01 00:00:00.000000+00:00', last_synced = '2020-01-01 00:00:00.000000+00:00' WHERE rowid % "
        "10 = 0 "
        "AND name NOT LIKE 'Bench %'",
        {}}});
}

// Every line of the customer's sales waits in the outbox with its sale never pushed, and half of those
// sales wait too: the lines of the other half are at risk.
void unsent_lines(Shop& shop, const std::string& customer) {
  const orm::Params p = {{"c", customer}, {"st", shop.till->store_uuid}, {"d", shop.till->device_uuid}};
  const std::string outbox =
      "INSERT INTO operation_log (uuid, table_name, record_uuid, operation, \"timestamp\", status, "
      "device_uuid, "
      "store_uuid, retry_count) ";
  shop.sql(
      {{"UPDATE sale SET last_synced = NULL WHERE customer_uuid = :c", p},
       {outbox +
            "SELECT 'ob-' || si.uuid, 'sale_item', si.uuid, 'INSERT', '2026-01-01 00:00:00.000000+00:00', "
            "'PENDING', :d, :st, 0 FROM sale_item si JOIN sale s ON s.uuid = si.sale_uuid WHERE "
            "s.customer_uuid = :c",
        p},
       {outbox + "SELECT 'ob-' || uuid, 'sale', uuid, 'INSERT', '2026-01-01 00:00:00.000000+00:00', "
                 "'PENDING', :d, "
                 ":st, 0 FROM sale WHERE customer_uuid = :c AND rowid % 2 = 0",
        p}});
}

}  // namespace

int main(int argc, char** argv) {
  kov::bench::SeedCounts grown;
  grown.products = argc > 1 ? std::atoll(argv[1]) : 10000;
  grown.customers = argc > 2 ? std::atoll(argv[2]) : 10000;
  grown.sales = argc > 3 ? std::atoll(argv[3]) : 100000;
  const int requests = argc > 4 ? std::atoi(argv[4]) : 3;
  const std::int64_t big_sales = argc > 5 ? std::atoll(argv[5]) : 5000;
  const std::int64_t to_clear = argc > 6 ? std::atoll(argv[6]) : 2000;
  kov::bench::SeedCounts small;
  small.products = 100;
  small.customers = 100;
  small.sales = 1000;
  small.purchases = 20;
  small.expenses = 20;
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (!std::getenv("KOV_SOURCE_DIR")) ::setenv("KOV_SOURCE_DIR", std::filesystem::absolute("..").c_str(), 0);
  spdlog::set_level(spdlog::level::warn);

  // Pages every shop has, timed on both shops; the first two are the paths this bench is for.
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"sale editor's feed of products and customers", "/sales/all_products_and_customers"},
      {"customer list", "/customer/"},
      {"customer list (JSON)", "/customer/ajax/list"},
      {"customer search", "/customer/ajax/search_customer?q=Customer"},
      {"RFM dashboard", "/customer/analytics/rfm"},
      {"RFM settings", "/customer/analytics/rfm/settings"},
      {"sales history", "/sales/"},
      {"sales summary", "/sales/summary"},
      {"sales financial summary", "/sales/financial_summary"},
      {"owner dashboard", "/owner/"},
      {"owner activity log", "/owner/logs"},
      {"sync dashboard", "/sync/dashboard"},
      {"sync status", "/sync/status"},
      {"sync conflicts", "/sync/conflicts"},
      {"sync recent sessions", "/sync/recent-sessions"},
  };
  const std::string rfm_button = "";
  std::map<std::string, std::optional<double>> small_ms;

  // ---- the small shop: the anchors of the shop-wide paths
  std::optional<double> small_deleted, small_purge, small_orphans;
  {
    Shop shop("small shop", small);
    const std::string customer = shop.add_customer("Bench small");
    shop.give_history(customer, "bench-s-", 10, 10);
    shop.open();
    for (const auto& [name, path] : pages) small_ms[path] = timed(shop, path, requests);
    small_ms["rfm"] = timed(shop, "/customer/analytics/rfm/calculate", 1, &rfm_button, 302);
    old_tombstones(shop);
    small_deleted = timed(shop, "/owner/api/owner/products/deleted", requests);
    shop.close();
    unsent_lines(shop, customer);
    {
      orm::Session s = shop.session();
      small_orphans = in_process([&] { kov::sync::engine::fk_orphan_risk(s, shop.till->store_uuid); });
    }
    {
      orm::Session s = shop.session();
      small_purge = in_process([&] { models::cleanup_old_deleted_records(s); });
    }
  }

  // ---- the grown shop
  Shop shop("grown shop", grown);
  const std::string big = shop.add_customer("Bench many sales");
  const std::string few = shop.add_customer("Bench ten sales");
  const std::string owing = shop.add_customer("Bench many receivables");
  const std::string owing_few = shop.add_customer("Bench ten receivables");
  auto start = Clock::now();
  shop.give_history(big, "bench-a-", big_sales, 2 * big_sales - big_sales);
  shop.give_history(few, "bench-b-", 10, 10);
  const double owed = shop.give_receivables(owing, "bench-c-", to_clear);
  const double owed_few = shop.give_receivables(owing_few, "bench-d-", 10);
  std::printf("customers' histories written in %.1f s\n", kov::bench::ms_since(start) / 1000);
  shop.open();

  const auto details_few = timed(shop, "/customer/" + few + "/details", requests);
  const auto details_big = timed(shop, "/customer/" + big + "/details", requests);
  verdict("customer details, " + std::to_string(big_sales) + " sales and " + std::to_string(2 * big_sales) +
              " instruments",
          details_big, "a customer with 10 sales and 20 instruments", details_few, 1000);

  const auto adjust = [&](const std::string& customer, double amount) {
    const std::string form = "amount=" + std::to_string(amount) + "&notes=Bench+settlement";
    return timed(shop, "/customer/" + customer + "/adjust_credit", 1, &form);
  };
  const auto credit_few = adjust(owing_few, owed_few);
  const auto credit_many = adjust(owing, owed);
  {
    orm::Session s = shop.session();
    const auto left = s.execute(
        "SELECT COUNT(*), TOTAL(outstanding_balance) FROM financial_instrument WHERE "
        "customer_uuid IN (:a, :b) AND status = 'Outstanding' AND deleted IS NOT 1",
        {{"a", owing}, {"b", owing_few}});
    std::printf("  after the adjustments: %lld receivables open, %.2f outstanding\n",
                static_cast<long long>(left.at(0)[0].as_integer()), left.at(0)[1].as_real());
  }
  verdict("credit adjustment clearing " + std::to_string(to_clear) + " receivables", credit_many,
          "one clearing 10", credit_few, 2000);

  for (const auto& [name, path] : pages) {
    const auto ms = timed(shop, path, requests);
    verdict(name, ms, "the small shop", small_ms[path], 1000);
  }
  verdict("RFM scoring button", timed(shop, "/customer/analytics/rfm/calculate", 1, &rfm_button, 302),
          "the small shop", small_ms["rfm"], 1000);
  verdict("sale edit details of the big customer's sale",
          timed(
              shop,
              "/sales/bench-a-" +
                  [&] {
                    orm::Session s = shop.session();
                    return s
                        .execute(
                            "SELECT src.uuid FROM sale src WHERE src.uuid NOT LIKE 'bench-%' ORDER BY rowid "
                            "LIMIT 1")
                        .at(0)[0]
                        .as_text();
                  }() +
                  "/edit_details",
              requests),
          "the small customer's details", details_few, 1000);

  old_tombstones(shop);
  {
    orm::Session s = shop.session();
    std::printf("deleted products: %lld\n",
                static_cast<long long>(
                    s.execute("SELECT COUNT(*) FROM product WHERE deleted = 1").at(0)[0].as_integer()));
  }
  verdict("owner's deleted-products list", timed(shop, "/owner/api/owner/products/deleted", requests),
          "the small shop", small_deleted, 1000);
  shop.close();

  unsent_lines(shop, big);
  {
    orm::Session s = shop.session();
    std::string risk;
    const double ms =
        in_process([&] { risk = kov::sync::engine::fk_orphan_risk(s, shop.till->store_uuid).dump(); });
    std::printf("  orphan risk: %s\n", risk.c_str());
    verdict("outbox orphan check (in process)", ms, "the small shop", small_orphans, 1000);
  }
  {
    orm::Session s = shop.session();
    std::int64_t purged = 0;
    const double ms = in_process([&] { purged = models::cleanup_old_deleted_records(s); });
    std::printf("  purged %lld rows\n", static_cast<long long>(purged));
    verdict("purge of old tombstones (in process)", ms, "the small shop", small_purge, 1000);
  }
  return 0;
}
