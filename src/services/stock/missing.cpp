/*
 * Resolves missing-stock records and builds the figures shown about them. A resolution checks the
 * record and the amounts, puts found units back through the product and a ledger movement, books
 * both amounts on the record and commits it all in one write turn. The register reads the records
 * twice, once with the page's filters for the list and once without them for the summary and the
 * monthly trend, and adds grouped sums of written-off value. The store scope helpers are shared by
 * these reads, and the health score comes from the same function that other reports can call.
 */
#include "services/stock/missing.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <stdexcept>

#include "models/catalogue.h"
#include "models/rule_text.h"
#include "models/sync_record.h"
#include "models/tenancy.h"
#include "platform/logging/logging.h"
#include "platform/orm/key_slices.h"
#include "platform/text/said.h"
#include "services/stock/ledger.h"
#include "services/stock/numbers.h"
#include "services/transaction.h"

namespace kov::services::stock {
namespace {

using models::MissingStock;
using models::Product;

constexpr const char* kLive = "COALESCE(deleted, 0) = 0";
// Slack for quantities held as doubles: totals below it count as nothing, and a total may pass the
// remaining quantity by this much.
constexpr double kTolerance = 0.001;

using models::record_json;

// The actor's store rows and legacy rows without a store; every row when the actor has no store.
struct StoreScope {
  // A condition that holds for every row, so callers can add the scope without asking whether
  // there is a store.
  std::string sql = "1";
  orm::Params params;
};
// The column can be given with a table alias for joined statements. The parameter name is fixed,
// so one statement should carry this scope's parameters once.
StoreScope store_scope(const Actor& actor, const std::string& column = "store_uuid") {
  StoreScope s;
  if (actor.store_uuid) {
    s.sql = "(" + column + " = :scope_store OR " + column + " IS NULL)";
    s.params = {{"scope_store", *actor.store_uuid}};
  }
  return s;
}

template <class T>
bool in_store(const Actor& actor, const T& record) {
  // The same scope for a record already loaded; here an empty store text counts as no store too.
  return !actor.store_uuid || !record.store_uuid || record.store_uuid->empty() ||
         *record.store_uuid == *actor.store_uuid;
}

// The query is extended in place and handed back open, so callers add their own filters and order.
orm::Query<MissingStock> live_records(orm::Session& session, const Actor& actor) {
  const StoreScope scope = store_scope(actor);
  auto q = session.query<MissingStock>();
  q.where(kLive).where(scope.sql, scope.params);
  return q;
}

Json branch_map(orm::Session& session) {
  Json out = Json::object();
  // A branch without a name maps to empty text, so every value in the map is a string.
  for (const auto& b : session.query<models::Branch>().order_by("name").all())
    out[b->uuid] = b->name.value_or("");
  return out;
}

// Value of the live products' stock at cost, of the actor's store.
double inventory_value(orm::Session& session, const Actor& actor) {
  const StoreScope scope = store_scope(actor);
  // SUM over no rows is null, which the return turns into 0. Each product counts at its present
  // cost price, unlike missing records, which carry the price copied when they were made.
  const orm::Value v = session.query<Product>()
                           .where(kLive)
                           .where(scope.sql, scope.params)
                           .where("stock IS NOT NULL AND cost_price IS NOT NULL")
                           .scalar("SUM(stock * cost_price)");
  return v.is_null() ? 0.0 : v.as_real();
}

// Expects two columns, a key and a sum. A null key stays null in the output, so a group without a
// name remains a group of its own.
Json pairs(const orm::Rows& rows) {
  Json out = Json::array();
  for (const auto& row : rows) {
    const orm::Value& key = row.at(0);
    out.push_back(Json::array({key.is_null() ? Json(nullptr) : Json(key.as_text()),
                               row.at(1).is_null() ? 0.0 : row.at(1).as_real()}));
  }
  return out;
}

// Sums of the written-off records' cost value, grouped by `group_sql` over the record `m`, its
// product `p` and the product's category `c`.
orm::Rows writeoff_groups(orm::Session& session, const Actor& actor, const std::string& group_sql,
                          const std::string& join, const std::string& tail) {
  // The three SQL pieces are pasted into the statement as they are, so they must be fixed text
  // from the code; values from outside go through the parameters. The lost states use their own
  // parameter prefix and cannot clash with the store's.
  const StoreScope scope = store_scope(actor, "m.store_uuid");
  const models::StateCondition lost = models::states_condition("m.status", models::kLostMissing, "lost_st");
  std::string sql = "SELECT " + group_sql + ", SUM(m.total_cost_value) FROM missing_stock m " + join +
                    " WHERE COALESCE(m.deleted, 0) = 0 AND " + lost.sql + " AND " + scope.sql + " GROUP BY " +
                    group_sql + " " + tail;
  orm::Params params = scope.params;
  params.insert(params.end(), lost.params.begin(), lost.params.end());
  return session.execute(sql, params);
}

// Gives midnight at the start of the day in the text form of a timestamp, ready to compare with
// created_at.
std::string day_text(orm::Date d) { return orm::format_timestamp(std::chrono::sys_days(d)); }

}  // namespace

Outcome<ResolutionResult> resolve_missing_stock(orm::Session& session, const Actor& actor,
                                                const Resolution& input) {
  // The remaining quantity is read as the database's writer, so two resolutions of one record cannot
  // both spend it.
  WriteTurn turn(session);
  // Has to come after the write turn is taken, or the remaining quantity read here could be spent
  // by another resolution before this one saves.
  auto record = session.get<MissingStock>(orm::Value(input.missing_uuid));
  if (!record || !in_store(actor, *record))
    return refuse(RefusalKind::not_found, "Missing stock record not found.");
  const double remaining = record->remaining_quantity.value_or(0.0);
  // Checked ahead of the amounts, so a finished record is reported as finished even when the
  // form's quantities could not be read.
  if (record->fully_resolved())
    return refuse(RefusalKind::conflict, "This missing stock record is already fully resolved.");
  if (!input.found_quantity) return refuse("Found quantity must be a number.");
  if (!input.writeoff_quantity) return refuse("Written-off quantity must be a number.");
  const double found = *input.found_quantity, written_off = *input.writeoff_quantity;
  const double total = found + written_off;
  if (total < kTolerance) return refuse("Enter at least some quantity to resolve.");
  // With 2.5 remaining, a total of 2.5005 passes and 2.51 is refused.
  if (total > remaining + kTolerance)
    return refuse("Resolution total (" + general(total) + ") exceeds remaining quantity (" +
                  general(remaining) + ").");
  try {
    auto product = session.get<Product>(orm::Value(record->product_uuid));
    // A record whose product is gone cannot be resolved; the page says so as it says a failed save.
    if (!product) return refuse(RefusalKind::failed, "the record's product is not stored");
    // Only found units touch stock and ledger; a pure write-off goes straight to the record below.
    if (found > kTolerance) {
      // Taken before the update, so the movement's snapshots show the stock on both sides of the
      // change.
      const double previous = product->stock;
      const double now = product->update_stock_atomic(session, found);
      MovementFields m;
      m.quantity = found;
      m.movement_type = "missing_found";
      m.reference_type = "missing_stock";
      const std::string unit =
          product->base_unit && !product->base_unit->empty() ? *product->base_unit : "units";
      m.notes = input.notes ? *input.notes : "Missing stock found: " + general(found) + " " + unit;
      m.previous_stock = previous;
      m.current_stock = now;
      m.branch_uuid = record->branch_uuid;
      // Ties the movement to the record it resolves, next to the reference type set above.
      m.reference_uuid = record->uuid;
      m.created_by = actor.user_uuid;
      create_stock_movement(actor, session, *product, m);
    }
    // Books both amounts on the record. The product's missing figure is recomputed after it, and
    // the result reads the remaining quantity after it too, so both see the new state.
    record->mark_found(actor.user_uuid, input.notes, found, written_off);
    product->recalculate_missing_quantity(session);
    // The stock update, its movement, the record and the product's missing figure are committed
    // together; an early return or an exception before this line leaves the turn uncommitted.
    turn.commit();
    return ResolutionResult{product->name.value_or(""), found, written_off,
                            record->remaining_quantity.value_or(0.0)};
  } catch (const std::invalid_argument& e) {
    // The record's own refusal of the amounts, worded for the person at the form.
    return turn.fail(e, "Error resolving missing stock " + input.missing_uuid + ": ",
                     text::shown_text(e, "the resolution could not be saved. Please try again."));
  } catch (const std::exception& e) {
    // This handler has to stay after the one for std::invalid_argument, which derives from
    // std::exception and would otherwise end here with the general text.
    return turn.fail(e, "Error resolving missing stock " + input.missing_uuid + ": ",
                     "the resolution could not be saved. Please try again.");
  }
}

MissingRegister missing_register(orm::Session& session, const Actor& actor, const RegisterFilters& f) {
  MissingRegister out;
  auto q = live_records(session, actor);
  // Adds a condition that matches any status of the given group, so older spellings of a state are
  // found together with the current one.
  const auto in_group = [&](const auto& group) {
    const models::StateCondition in = models::states_condition("status", group, "st");
    q.where(in.sql, in.params);
  };
  if (!f.status.empty()) {
    // Text that belongs to neither group is compared with the stored status as it stands; an empty
    // filter leaves all states in.
    const auto wanted = models::state_named<models::MissingStatus>(f.status);
    if (models::one_of(wanted, models::kLostMissing))
      in_group(models::kLostMissing);
    else if (models::one_of(wanted, models::kFoundMissing))
      in_group(models::kFoundMissing);
    else
      q.where("status = :status", {{"status", f.status}});
  }
  if (!f.source_type.empty()) q.where("source_type = :source", {{"source", f.source_type}});
  if (!f.shrinkage_category.empty())
    q.where("shrinkage_category = :category", {{"category", f.shrinkage_category}});
  if (!f.branch_uuid.empty()) q.where("branch_uuid = :branch", {{"branch", f.branch_uuid}});
  if (!f.product_search.empty())
    q.where(
        "product_uuid IN (SELECT uuid FROM product WHERE lower(name) LIKE lower(:pat) OR lower(sku) LIKE "
        "lower(:pat) OR lower(barcode) LIKE lower(:pat))",
        {{"pat", "%" + f.product_search + "%"}});
  // Calendar days compared with the stored UTC times as they stand.
  if (f.date_from) q.where("created_at >= :from", {{"from", day_text(*f.date_from)}});
  // The end day is included by comparing with the next midnight: an end on the 5th keeps
  // everything before the 6th begins.
  if (f.date_to)
    q.where("created_at < :to", {{"to", day_text(std::chrono::sys_days(*f.date_to) + std::chrono::days(1))}});
  const auto records = q.order_by("created_at DESC, rowid DESC").all();
  // The records' products, as the list shows them (uuid and name), in a few keyed statements of plain
  // rows: a look-up per record would look through every record the page holds, once per record, and a
  // whole product per row costs more than the rest of the page.
  std::map<std::string, Json> products;
  // A product with several records is listed here several times; the map below keeps one entry for
  // it.
  std::vector<orm::Value> product_keys;
  for (const auto& r : records) product_keys.emplace_back(r->product_uuid);
  // The keys go in slices so that no statement has to bind them all. There is no live condition,
  // so a deleted product that is still stored keeps its name in the list.
  for (const orm::KeySlice& slice : orm::key_slices(product_keys)) {
    orm::Params params;
    const std::string in = "uuid IN (" + orm::bind_slice(slice, "k", params) + ")";
    for (const auto& row : session.execute("SELECT uuid, name FROM product WHERE " + in, params))
      products.emplace(row.at(0).as_text(),
                       Json{{"name", row.at(1).is_null() ? Json(nullptr) : Json(row.at(1).as_text())},
                            {"uuid", row.at(0).as_text()}});
  }
  for (const auto& r : records) {
    Json row = record_json(*r);
    const auto product = products.find(r->product_uuid);
    // A record whose product is no longer stored still appears, with a null product.
    row["product"] = product != products.end() ? product->second : Json(nullptr);
    out.records.push_back(std::move(row));
  }

  // The branch filter offers the store's own active branches.
  const StoreScope branch_scope = store_scope(actor);
  for (const auto& b : session.query<models::Branch>()
                           .where("is_active = 1")
                           .where(branch_scope.sql, branch_scope.params)
                           .order_by("name")
                           .all())
    out.branches.push_back(record_json(*b));

  // Starts from a fresh query, so the page's filters change the list but not the summary or the
  // trend.
  const auto overview = live_records(session, actor).order_by("created_at, rowid").all();
  std::int64_t unresolved_count = 0, lost_count = 0, found_count = 0;
  double unresolved_qty = 0, unresolved_cost = 0, unresolved_retail = 0, lost_cost = 0;
  for (const auto& r : overview) {
    const double remaining = r->remaining_quantity.value_or(0.0);
    const auto status = r->status_named();
    // The groups are tried in this order and a record is counted in one of them at most.
    if (models::one_of(status, models::kUnresolvedMissing)) {
      ++unresolved_count;
      unresolved_qty += remaining;
      // Pending value covers what is still open: 3 remaining at a unit cost of 2.5 add 7.5,
      // however large the record was at first.
      unresolved_cost += remaining * r->unit_cost_price;
      unresolved_retail += remaining * r->unit_selling_price;
    } else if (models::one_of(status, models::kLostMissing)) {
      ++lost_count;
      // Lost value takes the record's stored total instead of working from the remaining quantity.
      lost_cost += r->total_cost_value;
    } else if (models::one_of(status, models::kFoundMissing)) {
      ++found_count;
    }
  }
  const ShrinkageHealth health = shrinkage_health(inventory_value(session, actor), unresolved_cost);
  // The write-off pair and the lost pair carry the same figures under two names.
  out.summary = {{"unresolved_count", unresolved_count},
                 {"unresolved_quantity", unresolved_qty},
                 {"unresolved_cost_value", unresolved_cost},
                 {"unresolved_retail_value", unresolved_retail},
                 {"writeoff_count", lost_count},
                 {"writeoff_cost_value", lost_cost},
                 {"lost_count", lost_count},
                 {"lost_cost_value", lost_cost},
                 {"found_count", found_count},
                 {"health_score", health.health_score},
                 {"missing_rate", health.missing_rate}};
  out.branch_map = branch_map(session);
  const std::string product_join = "JOIN product p ON p.uuid = m.product_uuid";
  // The left join keeps written-off products that have no category; their value is gathered under
  // a null key.
  out.category_writeoffs = pairs(writeoff_groups(
      session, actor, "c.name", product_join + " LEFT JOIN category c ON c.uuid = p.category_uuid", ""));
  // Sums are grouped by product name, so products that share a name share one row among the ten.
  out.product_writeoffs = pairs(writeoff_groups(session, actor, "p.name", product_join,
                                                "ORDER BY SUM(m.total_cost_value) DESC LIMIT 10"));
  // Needs no join, since the branch is on the record itself. The keys are branch uuids, the same
  // keys that branch_map uses.
  out.branch_writeoffs = pairs(writeoff_groups(session, actor, "m.branch_uuid", "", ""));
  out.monthly_trends = monthly_trend(overview);
  return out;
}

std::optional<MissingHistory> missing_history(orm::Session& session, const Actor& actor,
                                              const std::string& product_uuid) {
  auto product = session.get<Product>(orm::Value(product_uuid));
  if (!product || !in_store(actor, *product)) return std::nullopt;
  // The store check was made on the product above; the records are then chosen by the product
  // alone.
  const auto rows = session.query<MissingStock>()
                        .where("product_uuid = :p", {{"p", product_uuid}})
                        .where(kLive)
                        .order_by("created_at DESC, rowid DESC")
                        .all();
  double missing = 0, found = 0, written_off = 0, pending = 0, cost = 0;
  std::int64_t active = 0;
  MissingHistory out;
  for (const auto& r : rows) {
    missing += r->missing_quantity.value_or(0.0);
    found += r->found_quantity;
    written_off += r->writeoff_quantity;
    cost += r->total_cost_value;
    // Resolved records still count in the totals and the list, but not as active or pending.
    if (!r->fully_resolved()) {
      ++active;
      pending += r->remaining_quantity.value_or(0.0);
    }
    out.records.push_back(record_json(*r));
  }
  out.product = record_json(*product);
  out.summary["total_records"] = static_cast<std::int64_t>(rows.size());
  out.summary["total_missing_qty"] = missing;
  out.summary["total_found_qty"] = found;
  // One sum is given under both names.
  out.summary["total_writeoff_qty"] = written_off;
  out.summary["total_lost_qty"] = written_off;
  out.summary["active_pending_qty"] = pending;
  out.summary["active_count"] = active;
  out.summary["total_cost_lost"] = cost;
  out.branch_map = branch_map(session);
  return out;
}

Json shrinkage_categories_json() {
  Json out = Json::array();
  // The order of the offered codes is that of the constant's own entries.
  for (const auto& [code, label] : MissingStock::SHRINKAGE_CATEGORIES)
    out.push_back({{"code", code}, {"label", label}});
  return out;
}

ShrinkageHealth shrinkage_health(double stock_value, double pending_value) {
  ShrinkageHealth h;
  // Stock worth 900 with 100 pending gives a rate of 10 and a score of 90. The test below keeps an
  // empty store from dividing by 0.
  const double denominator = stock_value + pending_value;
  h.missing_rate = denominator != 0 ? pending_value / denominator * 100 : 0.0;
  // Only the score is rounded, the rate keeps its full precision. Negative stock value can push
  // the rate past 100, as -50 with 100 pending gives 200, and the floor then holds the score at 0.
  h.health_score = std::max(0.0, round_to(100 - h.missing_rate, 1));
  return h;
}

Json monthly_trend(const std::vector<std::shared_ptr<MissingStock>>& records) {
  // The map sorts its year-month keys as text, which is also their order in time, so the records
  // may come in any order.
  std::map<std::string, std::pair<double, std::int64_t>> periods;
  for (const auto& r : records) {
    if (!r->created_at) continue;
    // The first seven characters of the timestamp are year and month; a new month starts with a
    // value and count of 0.
    auto& [value, count] = periods[orm::format_timestamp(*r->created_at).substr(0, 7)];
    value += r->total_cost_value;
    ++count;
  }
  Json out = Json::array();
  // With 14 months on record the first 2 are passed over and 12 are left. Months without records
  // have no entry, so the 12 can span more than a year.
  std::size_t skip = periods.size() > 12 ? periods.size() - 12 : 0;
  for (const auto& [period, figures] : periods) {
    if (skip) {
      --skip;
      continue;
    }
    out.push_back(Json::array({period, figures.first, figures.second}));
  }
  return out;
}

}  // namespace kov::services::stock
