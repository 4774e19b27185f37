/*
 * Recomputes the running stock of the ledger product by product, in a single write turn.
 * rebuild_ledger makes sure the signature column exists, lists the products with live movements
 * and hands each to replay_product, which carries a running sum from row to row and writes only
 * what differs from it. Both share one stats object. A product that fails adds an entry to the
 * errors and the loop goes on, while a failure outside the loop ends the run.
 */
#include "migrations/recover_and_rebuild_ledger.h"

#include <cmath>
#include <exception>
#include <optional>
#include <stdexcept>

#include "database/turn.h"
#include "platform/logging/logging.h"

namespace kov::migrations {
namespace {

std::optional<double> number_or_none(const orm::Value& v) {
  if (v.is_null()) return std::nullopt;
  return v.as_real();
}

// Strict where number_or_none is lenient, because a guessed quantity would shift every later
// snapshot. Text must be numeric to its last character: "12abc" uses 3 of its 5 characters and
// throws, which ends this product's replay.
double number(const orm::Value& v, const char* what) {
  if (v.is_null()) throw std::invalid_argument(std::string(what) + " is empty");
  if (v.is_text()) {
    const std::string& t = v.as_text_ref();
    std::size_t used = 0;
    double d = 0;
    try {
      d = std::stod(t, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used == 0 || used != t.size())
      throw std::invalid_argument(std::string(what) + " is not a number: " + t);
    return d;
  }
  return v.as_real();
}

void replay_product(orm::Session& s, const orm::Value& product, const MovementSigner& sign,
                    LedgerRebuildStats& st) {
  // The uuid breaks ties between movements of the same moment; without it two runs could order
  // them differently and rewrite each other's snapshots.
  const orm::Rows rows = s.execute(
      "SELECT uuid, quantity, movement_type, previous_stock, current_stock, signature FROM stock_movement "
      "WHERE "
      "product_uuid = :puuid AND (deleted = 0 OR deleted IS NULL) ORDER BY created_at ASC, uuid ASC",
      {{"puuid", product}});
  // A null product ends here too, since "= NULL" matches no row in SQL.
  if (rows.empty()) return;
  double running = 0.0;
  for (const auto& row : rows) {
    const double quantity = number(row[1], "quantity");
    const auto stored_prev = number_or_none(row[3]);
    const auto stored_curr = number_or_none(row[4]);
    const orm::Value& stored_sig = row[5];
    const double correct_prev = running;
    const double correct_curr = running + quantity;
    // With quantities 10 and -3 the snapshots must read 0 to 10, then 10 to 7. A stored 8 in place
    // of the 7 is rewritten, and the next movement starts from 7 either way.
    const bool fix_snapshot = !stored_prev || !stored_curr ||
                              std::fabs(*stored_prev - correct_prev) > 0.0001 ||
                              std::fabs(*stored_curr - correct_curr) > 0.0001;
    // The signature covers the replayed snapshots, not the stored ones, so a corrected snapshot
    // brings a new signature with it.
    const nlohmann::json payload = {
        {"uuid", row[0].is_null() ? nlohmann::json() : nlohmann::json(row[0].as_text())},
        {"product_uuid", product.is_null() ? nlohmann::json() : nlohmann::json(product.as_text())},
        {"quantity", quantity},
        {"movement_type", row[2].is_null() ? nlohmann::json() : nlohmann::json(row[2].as_text())},
        {"previous_stock", correct_prev},
        {"current_stock", correct_curr}};
    const std::string new_sig = sign(payload);
    const bool fix_sig =
        stored_sig.is_null() || stored_sig.as_text().empty() || stored_sig.as_text() != new_sig;
    if (fix_snapshot || fix_sig) {
      std::string set;
      orm::Params params;
      if (fix_snapshot) {
        set = "previous_stock = :previous_stock, current_stock = :current_stock";
        params = {{"previous_stock", correct_prev}, {"current_stock", correct_curr}};
      }
      if (fix_sig) {
        set += std::string(set.empty() ? "" : ", ") + "signature = :signature";
        params.emplace_back("signature", new_sig);
      }
      params.emplace_back("_uuid", row[0]);
      s.execute("UPDATE stock_movement SET " + set + " WHERE uuid = :_uuid", params);
      if (fix_snapshot) ++st.movements_replayed;
      if (fix_sig) ++st.movements_signed;
    }
    // The sum is carried unclamped: 5, -8 and 4 give 5, -3 and 1. Only the product's cached stock
    // is raised to zero.
    running = correct_curr;
  }
  const orm::Rows found = s.execute("SELECT stock FROM product WHERE uuid = :u", {{"u", product}});
  if (!found.empty()) {
    const double target = std::max(running, 0.0);
    const double cached = found[0][0].is_null() ? 0.0 : found[0][0].as_real();
    // A null cache counts as 0, so it stays null when the target is 0 as well.
    if (std::fabs(cached - target) > 0.001) {
      s.execute("UPDATE product SET stock = :s WHERE uuid = :u", {{"s", target}, {"u", product}});
      ++st.products_cache_fixed;
    }
  }
  ++st.products_processed;
}

}  // namespace

nlohmann::json LedgerRebuildStats::to_json() const {
  return nlohmann::json{{"products_processed", products_processed},
                        {"movements_replayed", movements_replayed},
                        {"movements_signed", movements_signed},
                        {"products_cache_fixed", products_cache_fixed},
                        {"errors", errors}};
}

LedgerRebuildStats rebuild_ledger(orm::Session& s, const MovementSigner& sign) {
  // Thrown before the try block, so this error reaches the caller, unlike the later ones.
  if (!sign) throw std::invalid_argument("no movement signature function");
  auto log = logging::get_logger("migrations.recover_and_rebuild_ledger");
  LedgerRebuildStats st;
  try {
    database::WriteTurn turn(s);
    // The data model's movement record keeps no signature; the rebuild is the column's first writer.
    bool has_signature = false;
    // The second field of a table_info row is the column's name. SQLite refuses to add a column
    // twice, hence the check, and replay_product selects this column.
    for (const auto& c : s.execute("PRAGMA table_info(stock_movement)"))
      if (c[1].as_text() == "signature") has_signature = true;
    if (!has_signature) s.execute("ALTER TABLE stock_movement ADD COLUMN signature VARCHAR(128)");

    std::vector<orm::Value> products;
    for (const auto& row :
         s.execute("SELECT DISTINCT product_uuid FROM stock_movement WHERE deleted = 0 OR deleted "
                   "IS NULL ORDER BY product_uuid ASC"))
      products.push_back(row[0]);
    log->info("Ledger rebuild: processing {} products...", products.size());
    for (const auto& product : products) {
      try {
        replay_product(s, product, sign, st);
      } catch (const std::exception& e) {
        const std::string entry =
            "Product " + (product.is_null() ? std::string("None") : product.as_text()) + ": " + e.what();
        log->error("Ledger rebuild error — {}", entry);
        st.errors.push_back(entry);
      }
    }
    // Reached even when some products failed, so the others' corrections are kept.
    turn.commit();
    log->info(
        "✅ Ledger rebuild complete — {} products, {} snapshots fixed, {} movements signed, {} caches "
        "updated.",
        st.products_processed, st.movements_replayed, st.movements_signed, st.products_cache_fixed);
  } catch (const std::exception& e) {
    // Nothing is rethrown: the caller learns of the failure from this entry.
    const std::string entry = std::string("FATAL: ") + e.what();
    log->error("Ledger rebuild rolled back — {}", entry);
    st.errors.push_back(entry);
  }
  return st;
}

}  // namespace kov::migrations
