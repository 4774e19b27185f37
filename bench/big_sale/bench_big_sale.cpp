// A sale of many lines in a grown shop (10,000 products, 10,000 customers, 100,000 sales), through the
// real till over HTTP: the cart built one add at a time (the last adds and the whole), the checkout, the
// receipt, the edit view, an edit that changes every line's quantity, and the deletion. Each figure of
// the big sale is printed beside the same step of a ten-line sale in the same run, with its goal.
// Usage: bench_big_sale [lines, default 1000] [products customers sales of the seed, default 10000 10000
// 100000] [no-outbox]. Run it from the build folder (KOV_SOURCE_DIR names the source tree, default the
// parent folder).
#include <httplib.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "models/base.h"
#include "models/catalogue.h"
#include "platform/crypto/password.h"
#include "seed/seed_store.h"
#include "support/bench_till.h"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using kov::bench::ms_since;

constexpr const char* kForm = "application/x-www-form-urlencoded";

struct SaleTimes {
  double last_adds_ms = 0;     // the median of the last ten adds
  double slowest_add_ms = 0;   // and the slowest of them
  double whole_cart_s = 0;  // every add of the cart
  double checkout_ms = 0, receipt_ms = 0, edit_view_ms = 0, edit_ms = 0, delete_ms = 0;
};

[[noreturn]] void fail(const std::string& what, const httplib::Result& r) {
  std::printf("FAIL: %s answered %d %s\n", what.c_str(), r ? r->status : -1,
              r ? r->body.substr(0, 400).c_str() : "");
  std::exit(1);
}

// Times one request; the answer must be 200 (and, for JSON answers that say, a success).
template <class F>
double timed(const std::string& what, F&& request, Json* body = nullptr) {
  const auto start = Clock::now();
  httplib::Result r = request();
  const double ms = ms_since(start);
  if (!r || r->status != 200) fail(what, r);
  if (body) {
    *body = Json::parse(r->body, nullptr, false);
    if (body->is_discarded() || (body->contains("success") && !(*body)["success"].get<bool>())) fail(what, r);
  }
  return ms;
}

SaleTimes sell_edit_delete(httplib::Client& c, const httplib::Headers& headers,
                           const std::vector<std::string>& products) {
  SaleTimes t;
  std::vector<double> adds;
  Json answer;
  for (const std::string& p : products)
    adds.push_back(timed("add to cart", [&] {
      return c.Post("/pos/add_to_cart", headers, "product_uuid=" + p + "&quantity=1", kForm);
    }, &answer));
  t.whole_cart_s = std::accumulate(adds.begin(), adds.end(), 0.0) / 1000;
  std::vector<double> last(adds.end() - std::min<std::ptrdiff_t>(10, adds.size()), adds.end());
  std::sort(last.begin(), last.end());
  t.last_adds_ms = last[last.size() / 2];
  t.slowest_add_ms = last.back();
  if (answer["cart_items"].size() != products.size()) {
    std::printf("FAIL: the cart holds %zu lines, not %zu\n", answer["cart_items"].size(), products.size());
    std::exit(1);
  }
  const double total = answer["total"].get<double>();
  t.checkout_ms = timed("checkout", [&] {
    return c.Post("/pos/checkout", headers, "payment_mode=Cash&amount_paid=" + std::to_string(total), kForm);
  }, &answer);
  const std::string sale = answer["sale_uuid"].get<std::string>();
  t.receipt_ms = timed("receipt", [&] { return c.Get("/pos/print_receipt/" + sale, headers); });
  t.edit_view_ms = timed("edit view", [&] { return c.Get("/sales/" + sale + "/edit_details", headers); }, &answer);
  Json edit = {{"sale_date", answer["sale_date"]},
               {"customer_uuid", nullptr},
               {"payment_mode", "Cash"},
               {"amount_paid", 0},
               {"items", Json::array()}};
  double edited_total = 0;
  for (const Json& line : answer["sale_items"]) {
    edit["items"].push_back({{"sale_item_uuid", line["uuid"]},
                             {"product_uuid", line["product_uuid"]},
                             {"unit_name", line["unit_name"]},
                             {"quantity", 2},
                             {"unit_price", line["unit_price"]},
                             {"discount", 0}});
    edited_total += 2 * line["unit_price"].get<double>();
  }
  edit["amount_paid"] = edited_total;
  t.edit_ms = timed("edit", [&] {
    return c.Post("/sales/" + sale + "/edit", headers, edit.dump(), "application/json");
  });
  t.delete_ms = timed("delete", [&] { return c.Post("/sales/" + sale + "/delete", headers, "", kForm); });
  return t;
}

void line(const char* what, double big, double anchor, double goal, const char* unit) {
  std::printf("GOAL %-34s %9.3f %s = %7.1f x anchor (ten lines: %.3f %s); goal %.3g %s: %s\n", what, big, unit,
              anchor > 0 ? big / anchor : 0.0, anchor, unit, goal, unit, big <= goal ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  const int lines = argc > 1 ? std::atoi(argv[1]) : 1000;
  kov::bench::SeedCounts counts;
  counts.products = argc > 2 ? std::atoll(argv[2]) : 10000;
  counts.customers = argc > 3 ? std::atoll(argv[3]) : 10000;
  counts.sales = argc > 4 ? std::atoll(argv[4]) : 100000;
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  // The till links the source tree's templates by this path, so it must not be relative.
  const char* source = std::getenv("KOV_SOURCE_DIR");
  ::setenv("KOV_SOURCE_DIR", std::filesystem::absolute(source ? source : "..").c_str(), 1);
  spdlog::set_level(spdlog::level::err);

  kov::bench::BenchTill till;
  const std::string owner = till.add_user(
      "owner", "owner", kov::crypto::generate_password_hash("bench-pass-1", "pbkdf2:sha256:1000"),
      till.store_uuid);
  const auto seed_start = Clock::now();
  kov::bench::seed_store([&till] { return till.db().session(); }, counts, owner);
  std::printf("seeded %lld products, %lld customers and %lld sales in %.1f s\n",
              static_cast<long long>(counts.products), static_cast<long long>(counts.customers),
              static_cast<long long>(counts.sales), ms_since(seed_start) / 1000);

  // Products of the sale with stock to spare, so that the runs measure the work and not a refusal.
  std::vector<std::string> big, small;
  {
    kov::orm::Session s = till.db().session();
    for (int i = 0; i < lines + 10; ++i) {
      auto p = std::make_shared<kov::models::Product>();
      p->uuid = kov::models::new_uuid();
      p->name = "Bench line " + std::to_string(i);
      p->sku = "BENCH-" + std::to_string(i);
      p->selling_price = 10;
      p->cost_price = 5;
      p->stock = 1e6;
      p->active = true;
      p->store_uuid = till.store_uuid;
      s.add(p);
      (i < lines ? big : small).push_back(p->uuid);
    }
    s.commit();
  }
  // A till writes its outbox rows with every change; testing mode would leave them out. A sixth
  // argument "no-outbox" leaves them out, to tell their share of the cost.
  const bool outbox = !(argc > 5 && std::string(argv[5]) == "no-outbox");
  if (outbox) till.app->settings().set("TESTING", false);

  kov::bench::Served served = kov::bench::serve(*till.app);
  httplib::Client c("127.0.0.1", served.port);
  c.set_read_timeout(900, 0);
  const auto signed_in = kov::bench::sign_in(c, "owner", "bench-pass-1");
  if (!signed_in.cookie) {
    std::printf("FAIL: could not sign in (%d %s)\n", signed_in.status, signed_in.body.c_str());
    return 1;
  }
  const httplib::Headers headers = {{"Cookie", *signed_in.cookie}, {"X-Requested-With", "XMLHttpRequest"}};

  const SaleTimes anchor = sell_edit_delete(c, headers, small);
  const SaleTimes t = sell_edit_delete(c, headers, big);
  served.server->stop();

  std::printf("a sale of %d lines beside one of ten%s:\n", lines, outbox ? "" : ", no outbox rows written");
  line("add to the cart (last ten, median)", t.last_adds_ms / 1000, anchor.last_adds_ms / 1000, 0.1, "s");
  line("add to the cart (last ten, slowest)", t.slowest_add_ms / 1000, anchor.slowest_add_ms / 1000, 0.1, "s");
  line("the whole cart built", t.whole_cart_s, anchor.whole_cart_s, 0.1 * lines, "s");
  line("checkout", t.checkout_ms / 1000, anchor.checkout_ms / 1000, 2, "s");
  line("receipt", t.receipt_ms / 1000, anchor.receipt_ms / 1000, 1, "s");
  line("edit view", t.edit_view_ms / 1000, anchor.edit_view_ms / 1000, 1, "s");
  line("edit (every quantity changed)", t.edit_ms / 1000, anchor.edit_ms / 1000, 2, "s");
  line("delete", t.delete_ms / 1000, anchor.delete_ms / 1000, 2, "s");
  return 0;
}
