/*
 * Keeps one row per sold cart, keyed by the cart's id, so that a checkout can ask `is_checked_out`
 * or `find` first and call `record` once the sale exists. These three run on the caller's session
 * and none of them commits. `install` has to run before them, since they expect the table.
 */
#include "models/checked_out_cart.h"

#include <chrono>

#include "models/base.h"

namespace kov::models::checked_out_carts {
namespace {

// Longer than a browser session lives unused (30 days), so no session can still hold a dropped cart.
constexpr auto kKeptFor = std::chrono::hours(24 * 45);

}  // namespace

void install(orm::Connection& connection) {
  connection.exec(std::string("CREATE TABLE IF NOT EXISTS ") + TABLE +
                  " (cart_id VARCHAR(36) NOT NULL PRIMARY KEY, sale_uuid VARCHAR(36) NOT NULL, "
                  "tendered FLOAT NOT NULL DEFAULT 0, change FLOAT NOT NULL DEFAULT 0, "
                  "kept_as_store_credit FLOAT NOT NULL DEFAULT 0, checked_out_at DATETIME NOT NULL)");
}

std::optional<CheckedOutCart> find(orm::Session& session, const std::string& cart_id) {
  // An empty id counts as an unsold cart and costs no query; `is_checked_out` treats it alike.
  if (cart_id.empty()) return std::nullopt;
  const orm::Rows rows =
      session.execute(std::string("SELECT sale_uuid, tendered, change, kept_as_store_credit FROM ") + TABLE +
                          " WHERE cart_id = :id",
                      {{"id", orm::Value(cart_id)}});
  if (rows.empty()) return std::nullopt;
  CheckedOutCart sold;
  // Positions follow the SELECT's column order, so the two must change together.
  sold.sale_uuid = rows[0][0].as_text();
  sold.tendered = rows[0][1].as_real();
  sold.change = rows[0][2].as_real();
  sold.kept_as_store_credit = rows[0][3].as_real();
  return sold;
}

bool is_checked_out(orm::Session& session, const std::string& cart_id) {
  if (cart_id.empty()) return false;
  return !session
              .execute(std::string("SELECT 1 FROM ") + TABLE + " WHERE cart_id = :id",
                       {{"id", orm::Value(cart_id)}})
              .empty();
}

void record(orm::Session& session, const std::string& cart_id, const CheckedOutCart& sale) {
  const orm::Timestamp now = utcnow();
  // Cutoff and stored times come from the same formatter, so they compare like with like: a row 46
  // days old goes, one 44 days old stays.
  session.execute(std::string("DELETE FROM ") + TABLE + " WHERE checked_out_at < :cutoff",
                  {{"cutoff", orm::Value(orm::format_timestamp(now - kKeptFor))}});
  // A plain INSERT: recording the same cart id again fails on the primary key instead of replacing
  // the first sale.
  session.execute(std::string("INSERT INTO ") + TABLE +
                      " (cart_id, sale_uuid, tendered, change, kept_as_store_credit, checked_out_at) "
                      "VALUES (:id, :sale, :tendered, :change, :kept, :at)",
                  {{"id", orm::Value(cart_id)},
                   {"sale", orm::Value(sale.sale_uuid)},
                   {"tendered", orm::Value(sale.tendered)},
                   {"change", orm::Value(sale.change)},
                   {"kept", orm::Value(sale.kept_as_store_credit)},
                   {"at", orm::Value(orm::format_timestamp(now))}});
}

}  // namespace kov::models::checked_out_carts
