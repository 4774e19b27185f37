// Portal data views benchmark: a store with 100,000 sales (two lines each), 5,000 expenses and 1,000
// purchases over the last year and 10,000 products, written straight into a throw-away stand-in; the
// dashboard, sales and finance pages for the last month and the last year, and the inventory page
// (every product), through the real server. Prints p50/p99 per page beside its goal and, counted by the
// portal's cloud transport, the requests each page makes, the rows and bytes the cloud answered and the
// time spent waiting for it. Anchors, measured in the same run over the same store: the row-fetching
// path the pages took before the cloud summed for them (every sale and line of the window read over
// REST and summed in the portal), and the bare server function that sums the same window.
// Run: ./bench_portal_views [repetitions] [sales] [page]   (defaults 5, 100000 and every page; a page
// argument runs the pages whose name starts with it, e.g. "sales, year")
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cloud/cluster.h"
#include "filters/filters.h"
#include "platform/crypto/password.h"
#include "routes/portal/blueprint.h"
#include "routes/portal/view_reads.h"
#include "services/day_window.h"
#include "services/portal/figures.h"
#include "support/bench_till.h"
#include "support/cloud_tally.h"

namespace {

using Json = nlohmann::json;
namespace dw = kov::services::day_window;

std::string uuid_of(std::mt19937_64& rng) {
  char b[40];
  std::snprintf(b, sizeof b, "%08llx-%04llx-4%03llx-a%03llx-%012llx",
                (unsigned long long)(rng() & 0xffffffff), (unsigned long long)(rng() & 0xffff),
                (unsigned long long)(rng() & 0xfff), (unsigned long long)(rng() & 0xfff),
                (unsigned long long)(rng() & 0xffffffffffff));
  return b;
}

void post(httplib::Client& c, const std::string& key, const std::string& table, const Json& rows) {
  httplib::Headers h = {{"apikey", key}, {"Authorization", "Bearer " + key}};
  auto r = c.Post("/rest/v1/" + table, h, rows.dump(), "application/json");
  if (!r || r->status >= 300)
    throw std::runtime_error(table + ": " + (r ? r->body.substr(0, 300) : "no answer"));
}

// The default blueprints with a portal whose cloud client sends through `sender`.
kov::bench::BlueprintsFactory counted_portal(std::shared_ptr<kov::bench::CountingSender> sender) {
  return [sender](const kov::routes::network::LocalIp& ip) {
    auto blueprints = kov::app::default_blueprints(ip);
    kov::routes::portal::PortalOptions options;
    options.make_client = [sender](kov::web::App& app) {
      kov::cloud_client::SupabaseClientOptions o;
      o.transport = sender;
      return kov::routes::portal::make_portal_client(app, std::move(o));
    };
    for (auto& bp : blueprints)
      if (bp.name() == "portal") bp = kov::routes::portal::bp(options);
    return blueprints;
  };
}

std::string thousands(long long n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Today on the shop's clock at the offset the bench's till runs with (the setting left unset).
dw::Date shop_today() { return dw::shop_today(kov::filters::shop_offset(nullptr)); }

int run(int argc, char** argv) {
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int n_sales = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100000;
  const std::string only = argc > 3 ? argv[3] : "";
  const int n_products = 10000;
  // The till's bundle links the source tree's templates.
  ::setenv("KOV_SOURCE_DIR", KOV_SOURCE_DIR_TEXT, 0);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  kov::bench::CloudCluster cluster(KOV_CLOUD_SCRIPT, KOV_CLOUD_GATEWAY, KOV_CLOUD_SCHEMA);
  const kov::bench::CloudEnv env = cluster.env();
  httplib::Client cloud(env.url);
  cloud.set_read_timeout(600, 0);
  std::mt19937_64 rng(42);
  const std::string owner = uuid_of(rng), store = uuid_of(rng), branch = uuid_of(rng);
  const std::string password = "bench-pass", username = "bench_owner";
  const std::string hash = kov::crypto::generate_password_hash(password, "pbkdf2:sha256:1000");
  {
    httplib::Headers h = {{"apikey", env.anon_key}, {"Authorization", "Bearer " + env.anon_key}};
    Json args = {{"p_user_uuid", owner},    {"p_store_uuid", store},         {"p_branch_uuid", branch},
                 {"p_username", username},  {"p_name", "Bench Owner"},       {"p_email", ""},
                 {"p_password_hash", hash}, {"p_store_name", "Bench Store"}, {"p_branch_name", "Main"},
                 {"p_branch_code", "MN"}};
    auto r = cloud.Post("/rest/v1/rpc/onboard_new_owner", h, args.dump(), "application/json");
    if (!r || r->status != 200) throw std::runtime_error("onboarding failed");
  }
  const auto t0 = std::chrono::steady_clock::now();
  const Json base = {{"created_at", "2024-01-01T00:00:00+00:00"},
                     {"last_updated", "2024-01-01T00:00:00+00:00"},
                     {"vector_clock", Json::object()},
                     {"store_uuid", store},
                     {"branch_uuid", branch},
                     {"deleted", false}};
  std::vector<std::string> products;
  Json rows = Json::array();
  for (int i = 0; i < n_products; ++i) {
    Json p = base;
    p["last_updated"] =
        kov::orm::format_date(dw::add_days(shop_today(), -static_cast<int>(rng() % 730))) + "T12:00:00+00:00";
    products.push_back(uuid_of(rng));
    p.update({{"uuid", products.back()},
              {"name", "Product " + std::to_string(i)},
              {"sku", "SKU" + std::to_string(i)},
              {"stock", static_cast<int>(rng() % 40)},
              {"cost_price", 1 + rng() % 50},
              {"selling_price", 60 + rng() % 50},
              {"min_stock_level", 5}});
    rows.push_back(std::move(p));
    if (rows.size() == 5000) post(cloud, env.service_key, "product", std::exchange(rows, Json::array()));
  }
  const dw::Date today = shop_today();
  Json items = Json::array();
  for (int i = 0; i < n_sales; ++i) {
    const std::string sale = uuid_of(rng);
    const int days_ago = static_cast<int>(rng() % 365);
    const dw::Date day = dw::add_days(today, -days_ago);
    Json s = base;
    char when[16];
    std::snprintf(when, sizeof when, "T%02d:%02d:%02d", 8 + static_cast<int>(rng() % 12),
                  static_cast<int>(rng() % 60), static_cast<int>(rng() % 60));
    // A till stamps a sale and its lines when it writes them: at the sale's moment.
    s["last_updated"] = kov::orm::format_date(day) + when + "+00:00";
    s.update({{"uuid", sale},
              {"sale_date", kov::orm::format_date(day) + when},
              {"total", 150.0},
              {"user_uuid", owner},
              {"payment_mode", i % 3 ? "cash" : "card"}});
    for (int k = 0; k < 2; ++k) {
      Json it = base;
      it["last_updated"] = s["last_updated"];
      it.update({{"uuid", uuid_of(rng)},
                 {"sale_uuid", sale},
                 {"product_uuid", products[rng() % products.size()]},
                 {"quantity", 1},
                 {"unit_price", 75.0},
                 {"unit_cost_price", 30.0},
                 {"line_total", 75.0},
                 {"discount", 0}});
      items.push_back(std::move(it));
    }
    rows.push_back(std::move(s));
    if (rows.size() == 5000) post(cloud, env.service_key, "sale", std::exchange(rows, Json::array()));
    if (items.size() >= 10000) post(cloud, env.service_key, "sale_item", std::exchange(items, Json::array()));
  }
  if (!rows.empty()) post(cloud, env.service_key, "sale", std::exchange(rows, Json::array()));
  if (!items.empty()) post(cloud, env.service_key, "sale_item", std::exchange(items, Json::array()));
  // The finance page's other rows: expenses in five categories, purchases, and open and settled debts
  // and receivables.
  std::vector<std::string> categories;
  for (const char* name : {"Rent", "Transport", "Power", "Wages", "Repairs"}) {
    Json c = base;
    categories.push_back(uuid_of(rng));
    c.update({{"uuid", categories.back()}, {"name", name}, {"color", "primary"}});
    rows.push_back(std::move(c));
  }
  post(cloud, env.service_key, "expense_category", std::exchange(rows, Json::array()));
  for (int i = 0; i < 5000; ++i) {
    Json e = base;
    e.update({{"uuid", uuid_of(rng)},
              {"date", kov::orm::format_date(dw::add_days(today, -static_cast<int>(rng() % 365)))},
              {"amount", 10.0 + static_cast<double>(rng() % 500)},
              {"description", "Expense " + std::to_string(i)},
              {"category_uuid", categories[rng() % categories.size()]}});
    rows.push_back(std::move(e));
  }
  post(cloud, env.service_key, "expense", std::exchange(rows, Json::array()));
  for (int i = 0; i < 1000; ++i) {
    Json e = base;
    const double total = 100.0 + static_cast<double>(rng() % 5000);
    e.update({{"uuid", uuid_of(rng)},
              {"date", kov::orm::format_date(dw::add_days(today, -static_cast<int>(rng() % 365)))},
              {"total_amount", total},
              {"amount_paid", total},
              {"payment_status", "paid"}});
    rows.push_back(std::move(e));
  }
  post(cloud, env.service_key, "purchase_expense", std::exchange(rows, Json::array()));
  for (int i = 0; i < 2000; ++i) {
    Json f = base;
    const double amount = 10.0 + static_cast<double>(rng() % 900);
    f.update({{"uuid", uuid_of(rng)},
              {"type", i % 2 ? "Debt" : "Receivable"},
              {"amount", amount},
              {"outstanding_balance", i % 4 < 2 ? amount : 0.0},
              {"status", i % 4 < 2 ? "Outstanding" : "Settled"},
              {"start_date", kov::orm::format_date(dw::add_days(today, -static_cast<int>(rng() % 365)))},
              {"lender_or_debtor_name", "Party " + std::to_string(i)}});
    rows.push_back(std::move(f));
  }
  post(cloud, env.service_key, "financial_instrument", std::exchange(rows, Json::array()));
  // The hosted database vacuums and keeps its statistics current as it goes; a freshly loaded stand-in
  // has done neither, and its planner would take every table for empty and every index for needing
  // the table beside it.
  if (std::system(("psql -X -q \"" + env.pg_dsn + "\" -c 'VACUUM ANALYZE'").c_str()) != 0)
    throw std::runtime_error("VACUUM ANALYZE failed");
  std::printf("seeded %d sales, %d lines, %d products, 5,000 expenses, 1,000 purchases in %.1f s\n", n_sales,
              2 * n_sales, n_products, kov::bench::ms_since(t0) / 1000);

  auto sender = std::make_shared<kov::bench::CountingSender>();
  kov::bench::BenchTill till(counted_portal(sender));
  till.app->settings().update({{"APP_ENV", "render"},
                               {"SUPABASE_URL", env.url},
                               {"SUPABASE_ANON_KEY", env.anon_key},
                               {"SUPABASE_SERVICE_ROLE_KEY", env.service_key},
                               {"STORE_UUID", store}});
  {
    kov::orm::Session s = till.db().session();
    s.add(kov::models::Store::create({{"uuid", store}, {"name", "Bench Store"}}));
    s.commit();
  }
  {
    kov::orm::Session s = till.db().session();
    auto user = std::make_shared<kov::models::User>();
    user->uuid = owner;
    user->username = username;
    user->role = "owner";
    user->password_hash = hash;
    user->active = true;
    user->store_uuid = store;
    s.add(user);
    s.commit();
  }
  kov::bench::Served served = kov::bench::serve(*till.app);
  httplib::Client web("127.0.0.1", served.port);
  web.set_read_timeout(600, 0);
  const kov::bench::SignIn in = kov::bench::sign_in(web, username, password);
  if (!in.cookie) throw std::runtime_error("sign-in failed: " + std::to_string(in.status));
  const httplib::Headers cookie = {{"Cookie", *in.cookie}};

  const std::string end = kov::orm::format_date(today);
  const std::string month = kov::orm::format_date(dw::add_days(today, -30)),
                    year = kov::orm::format_date(dw::add_days(today, -364));
  // Anchors over the same store in this run:
  //   rows:     the row-fetching path the pages took before the cloud summed for them (every sale and
  //             line of the window over REST, summed in the portal), once per window: a year takes
  //             seconds; for the inventory, the page's own product read alone, p50;
  //   function: the server function alone that sums the same window (POST rpc/portal_sales_figures),
  //             p50 of the repetitions.
  ::setenv("SUPABASE_URL", env.url.c_str(), 1);
  ::setenv("SUPABASE_ANON_KEY", env.service_key.c_str(), 1);
  kov::cloud_client::SupabaseClient rows_client(env.url, env.service_key);
  namespace views = kov::routes::portal::views;
  std::map<std::string, double> anchor_ms;
  std::printf("%-17s %12s %12s %14s %12s %14s\n", "anchor", "rows ms", "rows read", "revenue (rows)",
              "function ms", "revenue (sql)");
  for (const auto& [name, from] : std::vector<std::pair<std::string, int>>{{"month", 30}, {"year", 364}}) {
    views::Period period{dw::add_days(today, -from), today, "", ""};
    const auto start = std::chrono::steady_clock::now();
    const Json sales = views::read_all(rows_client, "sale", "uuid,last_updated,total,sale_date,branch_uuid",
                                       period.group(store));
    const Json lines = views::sale_items_of(rows_client, store, sales);
    const kov::services::portal::figures::SalesStats by_rows =
        kov::services::portal::figures::compute_portal_sales_stats(sales, lines);
    anchor_ms[name] = kov::bench::ms_since(start);
    std::vector<double> fn;
    Json summed;
    for (int r = 0; r < reps; ++r) {
      const auto t = std::chrono::steady_clock::now();
      summed = views::sales_summary(rows_client, store, period, "", 10, false);
      fn.push_back(kov::bench::ms_since(t));
    }
    std::sort(fn.begin(), fn.end());
    std::printf("%-17s %12.1f %12s %14.2f %12.1f %14.2f\n", name.c_str(), anchor_ms[name],
                thousands(static_cast<long long>(sales.size() + lines.size())).c_str(), by_rows.total_revenue,
                kov::bench::percentile(fn, 0.5), summed.value("revenue", 0.0));
  }
  {
    std::vector<double> read;
    std::size_t n = 0;
    for (int r = 0; r < reps; ++r) {
      const auto t = std::chrono::steady_clock::now();
      n = views::read_all(rows_client, "product",
                          "uuid,last_updated,name,sku,barcode,category_uuid,stock,cost_price,selling_price,"
                          "min_stock_level",
                          views::live_group(store))
              .size();
      read.push_back(kov::bench::ms_since(t));
    }
    std::sort(read.begin(), read.end());
    anchor_ms["inventory"] = kov::bench::percentile(read, 0.5);
    std::printf("%-17s %12.1f %12s\n\n", "inventory", anchor_ms["inventory"],
                thousands(static_cast<long long>(n)).c_str());
  }

  struct Page {
    std::string name, url;
    double goal_ms;
    std::string anchor;  // the key of its anchor in anchor_ms
  };
  const std::vector<Page> pages = {
      {"dashboard, month", "/portal/dashboard?start_date=" + month + "&end_date=" + end, 300, "month"},
      {"dashboard, year", "/portal/dashboard?start_date=" + year + "&end_date=" + end, 1000, "year"},
      {"sales, month", "/portal/sales?start=" + month + "&end=" + end, 300, "month"},
      {"sales, year", "/portal/sales?start=" + year + "&end=" + end, 1000, "year"},
      {"finance, month", "/portal/finance?start=" + month + "&end=" + end, 300, "month"},
      {"finance, year", "/portal/finance?start=" + year + "&end=" + end, 1000, "year"},
      {"inventory", "/portal/inventory", 1000, "inventory"}};
  // ratio: the page's p99 over its anchor's time (the old path of the same window, or its bare read).
  std::printf("%-17s %9s %9s %8s %6s %10s %7s %8s %10s %8s %9s %7s\n", "page", "p50 ms", "p99 ms", "goal ms",
              "met", "anchor ms", "ratio", "requests", "rows read", "KB read", "wait ms", "page KB");
  for (const Page& page : pages) {
    if (page.name.rfind(only, 0) != 0) continue;
    std::vector<double> ms, wait;
    std::size_t bytes = 0;
    std::map<std::string, kov::bench::TableTally> by_table;
    sender->take();
    for (int r = 0; r < reps; ++r) {
      const auto start = std::chrono::steady_clock::now();
      auto answer = web.Get(page.url, cookie);
      ms.push_back(kov::bench::ms_since(start));
      if (!answer || answer->status != 200)
        throw std::runtime_error(page.name + ": " + (answer ? std::to_string(answer->status) : "no answer"));
      if (answer->body.find("could not be read from the cloud") != std::string::npos)
        throw std::runtime_error(page.name + ": the page left figures out");
      bytes = answer->body.size();
      // Every repetition makes the same reads: keep the last one's, and each one's wait.
      by_table = sender->take();
      kov::bench::TableTally sum;
      for (const auto& [name, t] : by_table) sum.add(t);
      wait.push_back(sum.wait_ms);
    }
    kov::bench::TableTally sum;
    for (const auto& [name, t] : by_table) sum.add(t);
    std::sort(ms.begin(), ms.end());
    std::sort(wait.begin(), wait.end());
    const double p99 = kov::bench::percentile(ms, 0.99);
    const double anchor = anchor_ms[page.anchor];
    std::printf("%-17s %9.1f %9.1f %8.0f %6s %10.1f %7.3f %8lld %10s %8lld %9.1f %7zu\n", page.name.c_str(),
                kov::bench::percentile(ms, 0.5), p99, page.goal_ms, p99 <= page.goal_ms ? "yes" : "NO",
                anchor, anchor > 0 ? p99 / anchor : 0.0, sum.requests, thousands(sum.rows).c_str(),
                sum.bytes / 1024, kov::bench::percentile(wait, 0.5), bytes / 1024);
    // Per table or function, in the last repetition: requests, rows, and the time waited for the cloud.
    std::string line = "    ";
    for (const auto& [name, t] : by_table)
      line += name + " " + std::to_string(t.requests) + " req/" + thousands(t.rows) + " rows/" +
              std::to_string(static_cast<long long>(t.wait_ms)) + " ms  ";
    std::printf("%s(%lld of %lld over a kept connection)\n", line.c_str(), sum.reused, sum.requests);
  }

  return 0;
}

}  // namespace

// A failure unwinds run(), so the stand-in it started is stopped and its folder removed.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_portal_views: %s\n", error.what());
    return 1;
  }
}
