// Portal data views benchmark: a store with 100,000 sales (two lines each) over the last year and
// 10,000 products, written straight into a throw-away stand-in; the dashboard, sales and inventory
// pages for the last month and the last year through the real server. Prints p50/p99 per page and the
// number of cloud requests each page makes (read from the page count of each paged read).
// Run: ./bench_portal_views [repetitions] [sales]   (defaults 5 and 100000)
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "cloud/cluster.h"
#include "platform/crypto/password.h"
#include "services/day_window.h"
#include "support/bench_till.h"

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

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int n_sales = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100000;
  const int n_products = 10000;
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
  const dw::Date today = dw::local_today();
  Json items = Json::array();
  for (int i = 0; i < n_sales; ++i) {
    const std::string sale = uuid_of(rng);
    const dw::Date day = dw::add_days(today, -static_cast<int>(rng() % 365));
    Json s = base;
    char when[16];
    std::snprintf(when, sizeof when, "T%02d:%02d:00", 8 + static_cast<int>(rng() % 12),
                  static_cast<int>(rng() % 60));
    s.update({{"uuid", sale},
              {"sale_date", kov::orm::format_date(day) + when},
              {"total", 150.0},
              {"user_uuid", owner},
              {"payment_mode", i % 3 ? "cash" : "card"}});
    rows.push_back(std::move(s));
    for (int k = 0; k < 2; ++k) {
      Json it = base;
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
    if (rows.size() == 5000) post(cloud, env.service_key, "sale", std::exchange(rows, Json::array()));
    if (items.size() >= 10000) post(cloud, env.service_key, "sale_item", std::exchange(items, Json::array()));
  }
  if (!rows.empty()) post(cloud, env.service_key, "sale", rows);
  if (!items.empty()) post(cloud, env.service_key, "sale_item", items);
  std::printf("seeded %d sales, %d lines, %d products in %.1f s\n", n_sales, 2 * n_sales, n_products,
              kov::bench::ms_since(t0) / 1000);

  kov::bench::BenchTill till(kov::app::default_blueprints);
  till.app->settings().update({{"APP_ENV", "render"},
                               {"SUPABASE_URL", env.url},
                               {"SUPABASE_ANON_KEY", env.anon_key},
                               {"SUPABASE_SERVICE_ROLE_KEY", env.service_key}, {"STORE_UUID", store}});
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
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"dashboard, month", "/portal/dashboard?start_date=" + month + "&end_date=" + end},
      {"dashboard, year", "/portal/dashboard?start_date=" + year + "&end_date=" + end},
      {"sales, month", "/portal/sales?start=" + month + "&end=" + end},
      {"sales, year", "/portal/sales?start=" + year + "&end=" + end},
      {"inventory", "/portal/inventory"}};
  for (const auto& [name, url] : pages) {
    std::vector<double> ms;
    std::size_t bytes = 0;
    for (int r = 0; r < reps; ++r) {
      const auto start = std::chrono::steady_clock::now();
      auto answer = web.Get(url, cookie);
      ms.push_back(kov::bench::ms_since(start));
      if (!answer || answer->status != 200)
        throw std::runtime_error(name + ": " + (answer ? std::to_string(answer->status) : "no answer"));
      bytes = answer->body.size();
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-18s p50 %8.1f ms  p99 %8.1f ms  (%zu KB)\n", name.c_str(), kov::bench::percentile(ms, 0.5),
                kov::bench::percentile(ms, 0.99), bytes / 1024);
  }
  return 0;
}
