#include "services/stock/reconcile.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <vector>

#include "models/catalogue.h"
#include "models/logs.h"
#include "models/stock_sales.h"
#include "models/rule_text.h"
#include "models/tenancy.h"
#include "platform/logging/logging.h"
#include "platform/text/said.h"
#include "platform/text/text.h"
#include "services/stock/live.h"
#include "services/transaction.h"

namespace kov::services::stock {
namespace {

using models::Product;

constexpr double kTolerance = 0.001;

// The interval setting in minutes: blanks around, an optional sign, decimal digits.
int parse_interval(const std::string& text) {
  const std::string t(text::trim(text));
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  bool digits = i < t.size() && t.size() - i <= 9;
  for (std::size_t j = i; j < t.size(); ++j)
    digits = digits && std::isdigit(static_cast<unsigned char>(t[j]));
  if (!digits)
    throw text::InputError("The stock reconciliation interval must be a whole number of minutes.");
  return std::stoi(t);
}

}  // namespace

std::map<std::string, double> ledger_sums(orm::Session& session) {
  std::map<std::string, double> out;
  // One pass over the table: walking a product index for the grouping would look each movement up on
  // its own.
  for (const auto& row : session.execute(std::string("SELECT product_uuid, COALESCE(SUM(quantity), 0.0) FROM "
                                                     "stock_movement NOT INDEXED WHERE ") +
                                         kLiveRow + " GROUP BY product_uuid"))
    out[row.at(0).as_text()] = row.at(1).as_real();
  return out;
}

ReconcileAllResult reconcile_all_products(orm::Session& session,
                                          const std::optional<std::string>& store_uuid) {
  // Each reconciliation reads a ledger sum and writes the cache from it: no sale may land between.
  std::optional<WriteTurn> turn(std::in_place, session);
  // The products are read as plain rows, and only one whose cache disagrees with its ledger is
  // loaded as a record: with ten thousand records in the session, every later flush and commit
  // would walk all of them looking for changes.
  struct Listed {
    std::string uuid;
    std::string name;
    double stock;
  };
  std::vector<Listed> products;
  // Read through the column, so the figure is the one a loaded record would hold.
  const orm::Column& stock_column = Product::orm_table().column("stock");
  for (const auto& row : session.execute(
           "SELECT uuid, name, stock FROM product WHERE (store_uuid = :scope_store OR store_uuid IS "
           "NULL)",
           {{"scope_store", store_uuid ? orm::Value(*store_uuid) : orm::Value()}})) {
    const orm::Value stock = stock_column.normalize(row.at(2));
    products.push_back({row.at(0).as_text(), row.at(1).is_null() ? "" : row.at(1).as_text(),
                        stock.is_null() ? 0.0 : stock.as_real()});
  }
  // Records loaded since the last commit; once committed they leave the session again.
  std::vector<std::shared_ptr<Product>> loaded;
  // Every ledger sum in one grouped query: a product whose cache already agrees with its ledger is
  // answered from it, and only the others go through the product's own reconciliation.
  const std::map<std::string, double> sums = ledger_sums(session);
  ReconcileAllResult result;
  for (const auto& listed : products) {
    models::ReconcileResult r;
    r.before = r.after = listed.stock;
    const auto sum = sums.find(listed.uuid);
    // A product without any live movement has no ledger to follow: its cached stock predates the
    // ledger and is kept.
    const bool agrees =
        sum == sums.end() ||
        (sum->second >= -kTolerance && std::abs(listed.stock - std::max(sum->second, 0.0)) <= kTolerance);
    std::string name = listed.name;
    if (!agrees) {
      auto product = session.get<Product>(orm::Value(listed.uuid));
      if (!product) throw std::runtime_error("product " + listed.uuid + " vanished during reconciliation");
      r = product->reconcile_stock(session);
      name = product->name.value_or("");
      loaded.push_back(product);
    }
    result.details.push_back({{"product_uuid", listed.uuid},
                              {"product_name", name},
                              {"matched", r.matched},
                              {"before", r.before},
                              {"after", r.after},
                              {"fixed", r.fixed}});
    if (r.fixed) {
      ++result.fixed;
      turn->commit();
      for (const auto& p : loaded) session.expunge(*p);
      loaded.clear();
      turn.emplace(session);
    }
  }
  result.total = static_cast<int>(products.size());
  const int matched = result.total - result.fixed;
  auto log = std::make_shared<models::Log>();
  log->message = "Stock reconciliation completed: " + std::to_string(result.fixed) + " product(s) fixed, " +
                 std::to_string(matched) + " matched";
  session.add(log);
  turn->commit();
  return result;
}

namespace {

// How long one turn of the automatic run holds the write lock before it lets a sale in.
constexpr std::chrono::milliseconds kMendTurn{50};

bool within_interval(const models::Settings& settings, orm::Timestamp now, int interval, double& elapsed) {
  if (!settings.last_stock_reconciliation_time) return false;
  elapsed = std::chrono::duration<double>(now - *settings.last_stock_reconciliation_time).count() / 60.0;
  return elapsed < interval;
}

// Whether a product with this ledger sum and cached stock needs its turn under the lock: a short
// ledger always does (its oversell may not be recorded yet), else a cache away from the sum.
bool needs_mending(double ledger_sum, double cached) {
  return ledger_sum < -kTolerance || std::abs(cached - std::max(ledger_sum, 0.0)) > kTolerance + 1e-9;
}

// Reads the product's ledger and cache again, as the writer, and brings the cache to the ledger when
// they still disagree; a product deleted, or whose movements went, since the first read is left.
void mend_product(orm::Session& session, const std::string& uuid, AutoReconcileResult& result,
                  std::vector<std::shared_ptr<Product>>& loaded) {
  const orm::Rows ledger = session.query<models::StockMovement>()
                               .where(std::string("product_uuid = :p AND ") + kLiveRow, {{"p", uuid}})
                               .rows("COUNT(*), COALESCE(SUM(quantity), 0.0)");
  if (ledger.at(0).at(0).as_integer() == 0) return;
  auto product = session.get<Product>(orm::Value(uuid));
  if (!product) return;
  loaded.push_back(product);
  const double ledger_sum = ledger.at(0).at(1).as_real();
  const double current = product->stock;
  if (ledger_sum < -kTolerance) {
    const models::ReconcileResult r = product->reconcile_stock(session);
    if (r.fixed) {
      ++result.fixed;
      result.details.push_back({{"name", product->name.value_or("")},
                                {"before", r.before},
                                {"after", r.after},
                                {"reason", "cross_device_oversell"}});
    }
    return;
  }
  const double target = std::max(ledger_sum, 0.0);
  if (!needs_mending(ledger_sum, current)) return;
  product->stock = target;
  product->last_synced.reset();
  ++result.fixed;
  result.details.push_back(
      {{"name", product->name.value_or("")}, {"before", current}, {"after", target}, {"reason", "cache_drift"}});
}

}  // namespace

AutoReconcileResult auto_reconcile_stock(orm::Session& session, orm::Timestamp now,
                                         const std::optional<std::string>& interval_minutes) {
  AutoReconcileResult result;
  auto log = models::rules::app_log();
  try {
    const int interval = parse_interval(interval_minutes.value_or("60"));
    auto settings = models::Settings::get_settings(session);
    double elapsed = 0;
    if (within_interval(*settings, now, interval, elapsed)) {
      log->debug("Stock reconciliation skipped \u2014 last ran {:.1f} min ago (interval: {} min).", elapsed,
                 interval);
      return result;
    }
    log->info("Starting bulk auto-reconcile (interval: {} min)...", interval);
    // The whole ledger and every cached stock are read without the write lock: on a grown shop the
    // pass takes a while, and the till keeps selling meanwhile. Only the products they show at odds
    // are read again under the lock, where the mend is decided.
    const std::map<std::string, double> sums = ledger_sums(session);
    const orm::Column& stock_column = Product::orm_table().column("stock");
    std::vector<std::string> suspects;
    for (const auto& row : session.execute("SELECT uuid, stock FROM product")) {
      const auto sum = sums.find(row.at(0).as_text());
      if (sum == sums.end()) continue;
      ++result.total;
      const orm::Value stock = stock_column.normalize(row.at(1));
      if (needs_mending(sum->second, stock.is_null() ? 0.0 : stock.as_real())) suspects.push_back(sum->first);
    }
    // In short turns, so that a checkout waits for one turn at most and never for the whole run.
    for (std::size_t next = 0; next < suspects.size();) {
      std::vector<std::shared_ptr<Product>> loaded;
      WriteTurn turn(session);
      const auto until = std::chrono::steady_clock::now() + kMendTurn;
      do {
        mend_product(session, suspects[next++], result, loaded);
      } while (next < suspects.size() && std::chrono::steady_clock::now() < until);
      flush_and_let_go(session, {loaded.begin(), loaded.end()});
      turn.commit();
    }
    // The stamp is read again under the write lock, and set whatever another run left there meanwhile.
    WriteTurn turn(session, {settings.get()});
    settings->last_stock_reconciliation_time = now;
    turn.commit();
    if (result.fixed > 0)
      log->info("Auto-reconcile: fixed {} product(s). Details: {}", result.fixed, result.details.dump());
    return result;
  } catch (const std::exception& e) {
    // The open turn has rolled back as it went out of scope; the turns committed before it stay.
    log->error("Auto-reconcile failed: {}", e.what());
    AutoReconcileResult failed;
    failed.error = std::string("Auto-reconcile failed: ") +
                   text::shown_text(e, "the stock could not be reconciled; the products mended before the "
                                       "failure stay mended.");
    return failed;
  }
}

}  // namespace kov::services::stock
