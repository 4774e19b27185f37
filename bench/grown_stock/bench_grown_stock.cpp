// The stock paths of a grown shop (10,000 products, 10,000 customers, 100,000 sales by default) through
// the real server, each beside the same path on a small shop (100 products) served in the same run:
//   (a) the hourly automatic reconciliation, with nothing to fix and with one product in a hundred
//       drifted, and the longest a checkout waits while it runs;
//   (b) an upload of a product file of 10,000 rows (half of them updating products, half new);
//   (c) the stock reconciliation page;
//   (d) the missing-stock page over 10,000 open records;
//   (e) a product's stock summed over its 100,000 movements (of one branch), as a deduction asks it,
//       and the deduction button itself.
// Usage: bench_grown_stock [products 10000] [sales 100000] [upload rows 10000] [missing records 10000]
//                          [movements of the busy product 100000]
// Run it from the build folder (KOV_SOURCE_DIR names the source tree, default the parent folder).
#include <httplib.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "models/catalogue.h"
#include "platform/crypto/password.h"
#include "platform/orm/orm.h"
#include "routes/pos/blueprint.h"
#include "seed/seed_store.h"
#include "services/catalogue/csv_files.h"
#include "support/bench_till.h"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
namespace bench = kov::bench;

constexpr const char* kPassword = "bench-pass-1";

// A till seeded as a shop, served, with an owner (of a branch) and a cashier signed in, and a product
// the cashier's checkouts sell from.
struct Shop {
  std::shared_ptr<std::string> cart_product = std::make_shared<std::string>();
  std::unique_ptr<bench::BenchTill> till;
  bench::Served served;
  std::unique_ptr<httplib::Client> client;
  httplib::Headers owner, cashier;
  std::string branch;

  Shop(const std::string& name, const bench::SeedCounts& counts) {
    const auto product = cart_product;
    till = std::make_unique<bench::BenchTill>([product](const kov::routes::network::LocalIp& ip) {
      auto blueprints = bench::blueprints_with_plain_pos(ip);
      // A bench-only page that puts one line into the active cart, so that a checkout is one request.
      kov::web::Blueprint fill("bench_fill", "/_bench");
      fill.route(
          "/fill", {"POST"},
          [product](kov::web::Request& req) {
            const Json active = req.session().get(kov::routes::pos::ACTIVE_CART_KEY);
            const std::string cart = active.is_string() ? active.get<std::string>() : kov::routes::pos::FIRST_CART;
            req.session()["carts"][cart] = Json::array({{{"product_uuid", *product},
                                                          {"quantity", 1.0},
                                                          {"discount", 0.0},
                                                          {"unit_price", 10.0},
                                                          {"unit_name", "Piece"}}});
            return kov::web::Response::text("ok");
          },
          "fill");
      blueprints.push_back(std::move(fill));
      return blueprints;
    });
    const std::string hash = kov::crypto::generate_password_hash(kPassword, "pbkdf2:sha256:1000");
    const std::string owner_uuid = till->add_user("owner", "owner", hash, till->store_uuid);
    till->add_user("cashier", "cashier", hash, till->store_uuid);
    const auto start = Clock::now();
    bench::seed_store([this] { return till->db().session(); }, counts, owner_uuid);
    std::printf("%s: seeded %lld products, %lld customers, %lld sales in %.1f s\n", name.c_str(),
                static_cast<long long>(counts.products), static_cast<long long>(counts.customers),
                static_cast<long long>(counts.sales), bench::ms_since(start) / 1000);
    {
      kov::orm::Session s = till->db().session();
      auto b = std::make_shared<kov::models::Branch>();
      b->name = "Main";
      b->store_uuid = till->store_uuid;
      b->is_active = true;
      s.add(b);
      s.commit();
      branch = b->uuid;
      s.execute("UPDATE user SET branch_uuid = :b WHERE uuid = :u", {{"b", branch}, {"u", owner_uuid}});
      // The product the checkouts sell, with a ledger that agrees with its stock.
      *cart_product = insert_product(s, "Cart line", 1e9);
      insert_movements(s, *cart_product, 1, 1e9, std::nullopt);
      s.commit();
    }
    // What a real shop writes: every change with its outbox row.
    till->app->settings().set("TESTING", false);
    served = bench::serve(*till->app);
    client = std::make_unique<httplib::Client>("127.0.0.1", served.port);
    client->set_read_timeout(900, 0);
    owner = signed_in("owner");
    cashier = signed_in("cashier");
  }

  httplib::Headers signed_in(const std::string& user) {
    const auto in = bench::sign_in(*client, user, kPassword);
    if (!in.cookie) {
      std::printf("FAIL: %s could not sign in (%d %s)\n", user.c_str(), in.status, in.body.c_str());
      std::exit(1);
    }
    return {{"Cookie", *in.cookie}, {"X-Requested-With", "XMLHttpRequest"}};
  }

  kov::orm::Session session() { return till->db().session(); }

  std::string insert_product(kov::orm::Session& s, const std::string& name, double stock) {
    const std::string uuid = kov::models::new_uuid();
    s.execute(
        "INSERT INTO product (uuid, name, sku, base_unit, cost_price, selling_price, stock, missing_quantity, "
        "store_uuid, device_uuid, active, created_at, last_updated, deleted, vector_clock, min_stock_level) "
        "VALUES (:u, :n, :sku, 'Piece', 5, 10, :stock, 0, :store, :device, 1, '2026-01-01 00:00:00.000000+00:00', "
        "'2026-01-01 00:00:00.000000+00:00', 0, '{}', 0)",
        {{"u", uuid}, {"n", name}, {"sku", "BENCH-" + uuid}, {"stock", stock}, {"store", till->store_uuid},
         {"device", till->device_uuid}});
    return uuid;
  }

  // `count` movements of `quantity` each of the product, at the branch when given, in one statement.
  void insert_movements(kov::orm::Session& s, const std::string& product, long count, double quantity,
                        const std::optional<std::string>& at_branch) {
    s.execute(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < :count) "
        "INSERT INTO stock_movement (uuid, product_uuid, quantity, movement_type, previous_stock, current_stock, "
        "store_uuid, device_uuid, branch_uuid, created_at, last_updated, deleted, vector_clock) "
        "SELECT lower(hex(randomblob(16))), :product, :q, 'adjustment', i * :q, (i + 1) * :q, :store, :device, "
        ":branch, strftime('%Y-%m-%d %H:%M:%S', '2024-01-01', '+' || i || ' seconds') || '.000000+00:00', "
        "'2024-01-01 00:00:00.000000+00:00', 0, '{}' FROM n",
        {{"count", count}, {"product", product}, {"q", quantity}, {"store", till->store_uuid},
         {"device", till->device_uuid}, {"branch", at_branch ? kov::orm::Value(*at_branch) : kov::orm::Value()}});
  }

  // `count` open missing-stock records over the shop's products in turn.
  void insert_missing(long count) {
    kov::orm::Session s = session();
    s.execute("CREATE TEMP TABLE bench_products AS SELECT uuid FROM product ORDER BY rowid");
    s.execute(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < :count) "
        "INSERT INTO missing_stock (uuid, product_uuid, missing_quantity, remaining_quantity, status, source_type, "
        "shrinkage_category, unit_cost_price, unit_selling_price, total_cost_value, total_retail_value, "
        "found_quantity, writeoff_quantity, resolution_status, reason, store_uuid, device_uuid, branch_uuid, "
        "created_at, last_updated, deleted, vector_clock) "
        "SELECT lower(hex(randomblob(16))), p.uuid, 2, 2, 'missing', 'manual_adjustment', 'manual_adjustment', 5, "
        "10, 10, 20, 0, 0, 'pending', 'counted', :store, :device, :branch, "
        "strftime('%Y-%m-%d %H:%M:%S', '2025-01-01', '+' || (n.i * 60) || ' seconds') || '.000000+00:00', "
        "'2025-01-01 00:00:00.000000+00:00', 0, '{}' FROM n JOIN temp.bench_products p ON p.rowid = 1 + n.i % "
        "(SELECT COUNT(*) FROM temp.bench_products)",
        {{"count", count}, {"store", till->store_uuid}, {"device", till->device_uuid}, {"branch", branch}});
    s.execute("DROP TABLE temp.bench_products");
    s.commit();
  }

  void reset_reconcile_stamp() {
    kov::orm::Session s = session();
    s.execute("UPDATE settings SET last_stock_reconciliation_time = NULL");
    s.commit();
  }

  // Moves the cached stock of one product in a hundred away from its ledger.
  void drift() {
    kov::orm::Session s = session();
    s.execute("UPDATE product SET stock = stock + 3 WHERE rowid % 100 = 7 AND uuid <> :cart",
              {{"cart", *cart_product}});
    s.commit();
  }

  double checkout() {
    auto f = client->Post("/_bench/fill", cashier, "", "text/plain");
    const auto start = Clock::now();
    auto r = client->Post("/pos/checkout", cashier, "payment_mode=Cash&amount_paid=100",
                          "application/x-www-form-urlencoded");
    const double ms = bench::ms_since(start);
    if (!f || f->status != 200 || !r || r->status != 200)
      std::printf("FAIL: a checkout answered %d %s\n", r ? r->status : -1, r ? r->body.substr(0, 200).c_str() : "");
    return ms;
  }
};

double p99(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return bench::percentile(ms, 0.99);
}

// The p99 of `n` GETs of the page, with its line of timings.
double page(Shop& shop, const std::string& name, const std::string& path, int n) {
  auto timed = bench::time_gets(*shop.client, path, shop.owner, n);
  if (!timed) return -1;
  bench::report(name, timed->ms);
  return p99(timed->ms);
}

struct Reconciled {
  double ms = 0;
  Json answer;
};
Reconciled auto_reconcile(Shop& shop) {
  shop.reset_reconcile_stamp();
  httplib::Client c("127.0.0.1", shop.served.port);
  c.set_read_timeout(900, 0);
  const auto start = Clock::now();
  auto r = c.Get("/inventory/api/auto_reconcile", shop.owner);
  Reconciled out{bench::ms_since(start), Json()};
  if (!r || r->status != 200) {
    std::printf("FAIL: the automatic reconciliation answered %d\n", r ? r->status : -1);
    return out;
  }
  out.answer = Json::parse(r->body, nullptr, false);
  return out;
}

std::string upload_csv(Shop& shop, long rows) {
  std::vector<std::string> skus;
  {
    kov::orm::Session s = shop.session();
    for (const auto& row : s.execute("SELECT sku FROM product WHERE sku LIKE 'SKU-%' ORDER BY rowid LIMIT :n",
                                     {{"n", static_cast<std::int64_t>(rows / 2)}}))
      skus.push_back(row.at(0).as_text());
  }
  std::string csv;
  for (const auto& h : kov::services::catalogue::template_headers()) csv += (csv.empty() ? "" : ",") + h;
  csv += "\n";
  for (long i = 0; i < rows; ++i) {
    const bool existing = static_cast<std::size_t>(i / 2) < skus.size() && i % 2 == 0;
    const std::string sku = existing ? skus[static_cast<std::size_t>(i / 2)] : "UP-" + std::to_string(i);
    const std::string n = std::to_string(i);
    // name, cost_price, selling_price, stock, sku, barcode, description, msrp, min, max, location,
    // category, supplier, expiry_date, unit, active, then three bulk groups
    csv += "Uploaded " + n + ",4," + std::to_string(8 + i % 5) + "," + std::to_string(20 + i % 7) + "," + sku +
           ",BAR-" + n + ",from the file,,2,,Shelf " + std::to_string(i % 20) + ",Category " +
           std::to_string(i % 12) + ",Supplier " + std::to_string(i % 6) + ",2027-06-30,Piece,TRUE," +
           (i % 3 == 0 ? "Box,12,90" : ",,") + ",,,,,,\n";
  }
  return csv;
}

double upload(Shop& shop, long rows) {
  const std::string csv = upload_csv(shop, rows);
  httplib::MultipartFormDataItems items = {{"file", csv, "products.csv", "text/csv"},
                                           {"stock_update_mode", "replace", "", ""}};
  const auto start = Clock::now();
  auto r = shop.client->Post("/inventory/upload_products", shop.owner, items);
  const double ms = bench::ms_since(start);
  if (!r || r->status != 200 || r->body.find("Product data uploaded successfully") == std::string::npos)
    std::printf("FAIL: the upload of %ld rows did not go through (%d)\n", rows, r ? r->status : -1);
  return ms;
}

void goal(const std::string& name, double ms, const std::string& anchor, double anchor_ms, double goal_ms) {
  std::printf("GOAL %s: %.1f ms = %.2f x anchor (%s, %.1f ms); goal %.0f ms: %s\n", name.c_str(), ms,
              anchor_ms > 0 ? ms / anchor_ms : 0.0, anchor.c_str(), anchor_ms, goal_ms,
              ms >= 0 && ms <= goal_ms ? "met" : "NOT met");
}

// The stock of the product summed as a deduction asks it (of all branches, and of one), p99 of `n`.
std::pair<double, double> ledger_sums(Shop& shop, const std::string& product, const std::string& branch, int n) {
  std::vector<double> all, one;
  kov::orm::Session s = shop.session();
  auto p = s.get<kov::models::Product>(kov::orm::Value(product));
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    const double total = p->calculate_stock_from_movements(s);
    all.push_back(bench::ms_since(start));
    start = Clock::now();
    const double at_branch = p->get_branch_stock(s, branch);
    one.push_back(bench::ms_since(start));
    if (i == 0) std::printf("  the ledger of %s: %.0f in all, %.0f at the branch\n", p->name.value_or("").c_str(), total, at_branch);
  }
  return {p99(all), p99(one)};
}

double deduction(Shop& shop, const std::string& product, int n) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    const auto start = Clock::now();
    auto r = shop.client->Post("/inventory/adjust-stock/" + product, shop.owner,
                               "adjustment=-1&reason=Counted+short&stock_deduction_type=correction",
                               "application/x-www-form-urlencoded");
    ms.push_back(bench::ms_since(start));
    if (!r || (r->status != 200 && r->status != 302)) std::printf("FAIL: the deduction answered %d\n", r ? r->status : -1);
  }
  bench::report("  deduction of one unit", ms);
  return p99(ms);
}

// What one shop's run measured, in milliseconds (p99 where a page is asked several times).
struct Figures {
  double reconcile_clean = -1, reconcile_drifted = -1, checkout_alone = -1, checkout_during = -1;
  double reconciliation_page = -1, stock_report_page = -1, missing_page = -1;
  double sum_busy_all = -1, sum_busy_branch = -1, sum_quiet_all = -1, sum_quiet_branch = -1;
  double deduction_busy = -1, deduction_quiet = -1, upload = -1;
};

struct Sizes {
  long upload_rows, missing_records, busy_movements;
};

Figures run(Shop& shop, const std::string& label, const Sizes& n) {
  Figures f;
  // (a) The automatic reconciliation, first with nothing to fix, then with drifted products, then with
  // a checkout sent every moment it runs.
  const Reconciled clean = auto_reconcile(shop);
  f.reconcile_clean = clean.ms;
  std::printf("%s: auto-reconcile, nothing to fix: %.1f ms (%s products checked, %s fixed)\n", label.c_str(),
              clean.ms, clean.answer.value("total", Json()).dump().c_str(),
              clean.answer.value("fixed", Json()).dump().c_str());
  shop.drift();
  const Reconciled drifted = auto_reconcile(shop);
  f.reconcile_drifted = drifted.ms;
  std::printf("%s: auto-reconcile, one product in a hundred drifted: %.1f ms (%s fixed)\n", label.c_str(),
              drifted.ms, drifted.answer.value("fixed", Json()).dump().c_str());
  std::vector<double> alone;
  for (int i = 0; i < 20; ++i) alone.push_back(shop.checkout());
  f.checkout_alone = p99(alone);
  shop.drift();
  std::atomic<bool> running{true};
  Reconciled during;
  std::thread reconcile([&] {
    during = auto_reconcile(shop);
    running = false;
  });
  std::vector<double> waited;
  while (running) waited.push_back(shop.checkout());
  reconcile.join();
  f.checkout_during = waited.empty() ? 0 : *std::max_element(waited.begin(), waited.end());
  std::printf("%s: auto-reconcile with checkouts running: %.1f ms (%s fixed); %zu checkouts, the longest %.1f ms\n",
              label.c_str(), during.ms, during.answer.value("fixed", Json()).dump().c_str(), waited.size(),
              f.checkout_during);

  // (c) The stock reconciliation page, and the stock report (the same products, no movements) beside it.
  f.reconciliation_page = page(shop, label + ": stock reconciliation", "/inventory/stock-reconciliation/", 5);
  f.stock_report_page = page(shop, label + ": stock report (for comparison)", "/inventory/stock-report/", 5);

  // (d) The missing-stock page over open records.
  shop.insert_missing(n.missing_records);
  f.missing_page = page(shop, label + ": missing stock, " + std::to_string(n.missing_records) + " open records",
                        "/inventory/missing-stock", 5);

  // (e) A product's stock over a long history, of all branches and of the branch, and the deduction.
  std::string busy, quiet;
  {
    kov::orm::Session s = shop.session();
    busy = shop.insert_product(s, "Busy product", n.busy_movements);
    shop.insert_movements(s, busy, n.busy_movements, 1.0, shop.branch);
    quiet = shop.insert_product(s, "Quiet product", 10);
    shop.insert_movements(s, quiet, 10, 1.0, shop.branch);
    s.commit();
  }
  std::tie(f.sum_quiet_all, f.sum_quiet_branch) = ledger_sums(shop, quiet, shop.branch, 20);
  std::tie(f.sum_busy_all, f.sum_busy_branch) = ledger_sums(shop, busy, shop.branch, 20);
  f.deduction_quiet = deduction(shop, quiet, 10);
  f.deduction_busy = deduction(shop, busy, 10);

  // (b) Last, as it adds products: an upload of the file.
  f.upload = upload(shop, n.upload_rows);
  std::printf("%s: upload of %ld rows: %.1f s (%.2f ms a row)\n", label.c_str(), n.upload_rows, f.upload / 1000,
              f.upload / static_cast<double>(n.upload_rows));
  shop.served.server->stop();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const auto arg = [&](int i, long fallback) { return argc > i ? std::atol(argv[i]) : fallback; };
  bench::SeedCounts grown;
  grown.products = arg(1, 10000);
  grown.customers = 10000;
  grown.sales = arg(2, 100000);
  const Sizes big{arg(3, 10000), arg(4, 10000), arg(5, 100000)};
  bench::SeedCounts small;
  small.products = 100;
  small.customers = 100;
  small.sales = 1000;
  small.purchases = 50;
  small.expenses = 50;
  const Sizes few{std::max(1L, big.upload_rows / 100), 100, 10};
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  // Absolute: the till's bundle links the templates from a folder of its own.
  if (!std::getenv("KOV_SOURCE_DIR")) ::setenv("KOV_SOURCE_DIR", std::filesystem::absolute("..").c_str(), 0);
  spdlog::set_level(spdlog::level::off);

  // The small shop runs in a process of its own: a till's tenant settings are the process's.
  int channel[2];
  if (pipe(channel) != 0) return 1;
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    Shop little("small shop", small);
    const Figures f = run(little, "small shop", few);
    if (write(channel[1], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) _exit(1);
    _exit(0);
  }
  close(channel[1]);
  Figures anchor;
  const bool read_all = read(channel[0], &anchor, sizeof anchor) == static_cast<ssize_t>(sizeof anchor);
  int status = 0;
  waitpid(child, &status, 0);
  if (!read_all) {
    std::printf("FAIL: the small shop's run gave no figures\n");
    return 1;
  }
  Shop shop("grown shop", grown);
  const Figures f = run(shop, "grown shop", big);
  const std::string products = std::to_string(grown.products) + " products";
  const std::string on_small = "the same on 100 products";
  goal("auto-reconcile over " + products + ", nothing to fix", f.reconcile_clean, on_small, anchor.reconcile_clean, 2000);
  goal("auto-reconcile over " + products + ", 1% drifted", f.reconcile_drifted, on_small, anchor.reconcile_drifted, 2000);
  goal("longest checkout while the auto-reconcile runs", f.checkout_during, "p99 of a checkout alone on the grown shop",
       f.checkout_alone, 1000);
  goal("stock reconciliation page at " + products, f.reconciliation_page, "the same page on 100 products",
       anchor.reconciliation_page, 1000);
  std::printf("  (the stock report of the same products, no movement read: %.1f ms)\n", f.stock_report_page);
  goal("missing-stock page at " + std::to_string(big.missing_records) + " open records", f.missing_page,
       "the same page at 100 open records", anchor.missing_page, 1000);
  const std::string many = std::to_string(big.busy_movements) + " movements";
  goal("a product's stock summed over " + many, f.sum_busy_all, "the same over 10 movements", f.sum_quiet_all, 200);
  goal("a product's branch stock summed over " + many, f.sum_busy_branch, "the same over 10 movements",
       f.sum_quiet_branch, 200);
  goal("deduction from a product of " + many, f.deduction_busy, "the same on a product of 10 movements",
       f.deduction_quiet, 1000);
  goal("upload of " + std::to_string(big.upload_rows) + " rows on the grown shop", f.upload,
       std::to_string(few.upload_rows) + " rows on the small shop, times " +
           std::to_string(big.upload_rows / few.upload_rows),
       anchor.upload * static_cast<double>(big.upload_rows / few.upload_rows), 30000);
  return 0;
}
