#include "sync/engine/stock_cache.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "models/catalogue.h"
#include "sync/engine/sync_flag.h"

namespace kov::sync::engine {
namespace {

std::atomic<bool> g_off_for_bench{false};

// Well below the engine's 999 bound parameters.
constexpr std::size_t kChunk = 400;

constexpr const char* kRefreshSql =
    "UPDATE product SET stock = MAX(ROUND(COALESCE((SELECT SUM(m.quantity) FROM stock_movement m "
    "WHERE m.product_uuid = product.uuid AND m.deleted IS NOT 1), 0), 3), 0.0) "
    "WHERE EXISTS (SELECT 1 FROM stock_movement m WHERE m.product_uuid = product.uuid) AND uuid IN (";

}  // namespace

void set_stock_refresh_off_for_bench(bool off) { g_off_for_bench = off; }

bool holds_movements(orm::Session& session) {
  return !session.execute_cached("SELECT 1 FROM stock_movement LIMIT 1", orm::Params{}).empty();
}

void refresh_cached_stock(orm::Session& session, const TouchedProducts& products) {
  if (products.empty() || g_off_for_bench) return;
  // The flush before the statement writes the caller's pending rows as the sync writes them.
  SyncFlag flag(session);
  // A first pull writes every product before the first movement.
  if (!holds_movements(session)) return;
  std::vector<const std::string*> keys;
  for (const std::string& uuid : products)
    if (!uuid.empty()) keys.push_back(&uuid);
  // Every statement names kChunk products, null standing for those a last, shorter chunk lacks, so that
  // one prepared statement serves every refresh of the session.
  static const std::string sql = [] {
    std::string out = kRefreshSql;
    for (std::size_t i = 0; i < kChunk; ++i) out += i == 0 ? "?" : ", ?";
    return out + ")";
  }();
  std::vector<orm::Value> values(kChunk);
  for (std::size_t start = 0; start < keys.size(); start += kChunk) {
    for (std::size_t i = 0; i < kChunk; ++i) {
      if (start + i < keys.size())
        values[i] = orm::Value(*keys[start + i]);
      else
        values[i] = orm::Value();
    }
    session.execute_cached(sql, values);
  }
  const orm::Table& product = models::Product::orm_table();
  for (const std::string* uuid : keys)
    if (auto held = session.held(product, orm::Value(*uuid));
        held && held->state() == orm::ObjectState::kPersistent)
      session.refresh(*held);
}

}  // namespace kov::sync::engine
