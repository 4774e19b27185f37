#include "models/done_once.h"

#include <algorithm>
#include <any>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "models/base.h"
#include "models/catalogue.h"
#include "models/conflict_notes.h"
#include "models/finance.h"
#include "models/money_ledger.h"
#include "models/rule_text.h"
#include "models/shift_cash.h"
#include "models/stock_sales.h"

namespace kov::models::done_once {

namespace {

constexpr double kQuantityTolerance = 0.001;
constexpr double kMoneyTolerance = 0.005;

// The pull runs its refreshers as the sync; what is settled here is this till's own change, stamped and
// queued for the push like any other, so the flag is off while it is written (flushed in the scope).
class OwnChange {
 public:
  explicit OwnChange(orm::Session& session) : session_(session) {
    auto& info = session.info();
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (auto it = info.find(kKeys[i]); it != info.end()) {
        previous_[i] = it->second;
        info.erase(it);
      }
    }
  }
  ~OwnChange() {
    auto& info = session_.info();
    for (std::size_t i = 0; i < kKeys.size(); ++i)
      if (previous_[i].has_value()) info[kKeys[i]] = previous_[i];
  }
  OwnChange(const OwnChange&) = delete;
  OwnChange& operator=(const OwnChange&) = delete;

 private:
  static constexpr std::array<const char*, 2> kKeys = {kIsSyncOperation, orm::Session::kKeepOnUpdateColumns};
  orm::Session& session_;
  std::array<std::any, 2> previous_;
};

std::optional<std::string> this_till() {
  auto device = tenant_setting("DEVICE_UUID");
  if (!device || device->empty()) return std::nullopt;
  return device;
}

double real_or_zero(const orm::Value& v) { return v.is_null() ? 0.0 : v.as_real(); }
std::string text_or_empty(const orm::Value& v) { return v.is_null() ? std::string() : v.as_text(); }

// "4", "2.5": a quantity as the shop's texts write it.
std::string short_number(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", value);
  return buf;
}

std::set<std::string> texts(const orm::Rows& rows) {
  std::set<std::string> out;
  for (const auto& row : rows)
    if (!row.at(0).is_null() && !row.at(0).as_text().empty()) out.insert(row.at(0).as_text());
  return out;
}

// ---- A missing record found twice ----------------------------------------------------------------

constexpr const char* kFound = "missing_found";
constexpr const char* kFoundReversed = "missing_found_reversal";

// The missing records whose finds the pull may have brought.
std::set<std::string> records_found_of(orm::Session& session, const derived::PulledTables& pulled) {
  const std::set<std::string>* movements = pulled.keys_of("stock_movement");
  const std::set<std::string>* records = pulled.keys_of("missing_stock");
  if (!movements || !records)
    return texts(session.execute(
        "SELECT reference_uuid FROM stock_movement WHERE reference_type = 'missing_stock' AND "
        "movement_type = 'missing_found' AND deleted IS NOT 1 GROUP BY reference_uuid HAVING COUNT(*) > 1"));
  std::set<std::string> out = *records;
  const auto of_movements = derived::select_for_keys(
      session,
      "SELECT reference_uuid FROM stock_movement WHERE reference_type = 'missing_stock' AND "
      "movement_type = 'missing_found' AND uuid IN (",
      *movements);
  out.insert(of_movements.begin(), of_movements.end());
  return out;
}

// Takes `due` of the record's found goods back out of stock by a movement of this till's own (the
// caller holds an OwnChange); null when the record's product is gone.
std::shared_ptr<StockMovement> take_back_out(orm::Session& session, const MissingStock& record, double due,
                                             const std::string& notes) {
  auto product = session.get<Product>(orm::Value(record.product_uuid));
  if (!product) return nullptr;
  // The cache keeps to what the shelf can hold (it never goes below zero); the ledger carries the whole
  // of it.
  session.flush();
  const double previous = product->stock;
  session.execute("UPDATE product SET stock = MAX(ROUND(stock - :q, 3), 0.0) WHERE uuid = :p",
                  {{"q", due}, {"p", product->uuid}});
  session.refresh(*product);
  auto movement = std::make_shared<StockMovement>();
  movement->product_uuid = product->uuid;
  movement->quantity = -due;
  movement->movement_type = kFoundReversed;
  movement->reference_uuid = record.uuid;
  movement->reference_type = "missing_stock";
  movement->branch_uuid = record.branch_uuid ? record.branch_uuid : product->branch_uuid;
  movement->previous_stock = previous;
  movement->current_stock = product->stock;
  movement->notes = notes;
  session.add(movement);
  return movement;
}

void reverse_for_record(orm::Session& session, const std::string& device, const std::string& record_uuid) {
  auto record = session.get<MissingStock>(orm::Value(record_uuid));
  if (!record || record->deleted.value_or(false)) return;
  const double capacity = record->missing_quantity.value_or(0.0);
  // The finds in the order they were made, every till's: a find beyond the record's missing quantity
  // is the one made later.
  const orm::Rows moves = session.execute(
      "SELECT uuid, device_uuid, quantity, movement_type FROM stock_movement WHERE reference_type = "
      "'missing_stock' AND reference_uuid = :r AND movement_type IN ('missing_found', "
      "'missing_found_reversal') AND deleted IS NOT 1 ORDER BY created_at, uuid",
      {{"r", record_uuid}});
  double found = 0.0, beyond = 0.0, reversed = 0.0, found_elsewhere = 0.0;
  for (const auto& m : moves) {
    const bool mine = text_or_empty(m.at(1)) == device;
    const double quantity = real_or_zero(m.at(2));
    if (text_or_empty(m.at(3)) == kFoundReversed) {
      if (mine) reversed -= quantity;
      continue;
    }
    const double excess = std::clamp(found + quantity - capacity, 0.0, quantity);
    found += quantity;
    if (mine)
      beyond += excess;
    else
      found_elsewhere += quantity;
  }
  const double due = beyond - reversed;
  if (due <= kQuantityTolerance) return;
  OwnChange own(session);
  const auto movement = take_back_out(session, *record, due,
                                      "Found on another till as well: " + short_number(due) +
                                          " taken back out of stock");
  if (!movement) return;

  const std::string said = "Found on two tills: " + short_number(due) +
                           " of it was taken back out of stock, so that it counts once.";
  const std::string before = record->resolution_notes.value_or("");
  if (before.find(said) == std::string::npos)
    record->resolution_notes = before.empty() ? said : before + " " + said;
  conflicts::note(session, {record->store_uuid.value_or(""), "missing_stock", record->uuid,
                            {{"found_here", beyond}, {"reversed", due}, {"movement_uuid", movement->uuid}},
                            {{"found_on_other_tills", found_elsewhere}, {"missing_quantity", capacity}},
                            conflicts::kReversed});
  session.flush();
}

// ---- A missing record found on one till and written off on the other ------------------------------

// What a till resolved of a record, as the cloud's settlement names it.
struct Resolution {
  std::string by;
  double found = 0.0;
  double written_off = 0.0;
};

Resolution resolution_in(const nlohmann::json& settled, const char* which) {
  Resolution out;
  const auto it = settled.find(which);
  if (it == settled.end() || !it->is_object()) return out;
  if (const auto by = it->find("by"); by != it->end() && by->is_string()) out.by = by->get<std::string>();
  for (auto [key, into] : {std::pair{"found", &out.found}, std::pair{"written_off", &out.written_off}})
    if (const auto v = it->find(key); v != it->end() && v->is_number()) *into = v->get<double>();
  return out;
}

nlohmann::json resolution_json(const Resolution& r) {
  return {{"found", r.found}, {"written_off", r.written_off}};
}

// The cloud kept the resolution of the record that reached it first and undid the other
// (`resolution_settled`); the record itself already reads as the one kept. The till whose resolution was
// undone takes out of stock what it found and the record no longer holds; both tills list it once.
void settle_first_resolution(orm::Session& session, const std::string& device, const std::string& record_uuid) {
  auto record = session.get<MissingStock>(orm::Value(record_uuid));
  if (!record || record->deleted.value_or(false) || !record->resolution_settled) return;
  const nlohmann::json settled = nlohmann::json::parse(*record->resolution_settled, nullptr, false);
  if (!settled.is_object()) return;
  const Resolution kept = resolution_in(settled, "kept");
  const Resolution undone = resolution_in(settled, "undone");
  const bool ours_undone = undone.by == device;
  if (!ours_undone && kept.by != device) return;

  // What the finds of every till put on the shelf, their reversals taken off, against what the record
  // says was found: the difference is this till's to take back, as far as its own finds reach.
  double on_shelf = 0.0, ours = 0.0;
  for (const auto& m : session.execute(
           "SELECT device_uuid, quantity FROM stock_movement WHERE reference_type = 'missing_stock' AND "
           "reference_uuid = :r AND movement_type IN ('missing_found', 'missing_found_reversal') AND deleted IS "
           "NOT 1",
           {{"r", record_uuid}})) {
    const double quantity = real_or_zero(m.at(1));
    on_shelf += quantity;
    if (text_or_empty(m.at(0)) == device) ours += quantity;
  }
  const double due = ours_undone ? std::min(on_shelf - record->found_quantity, ours) : 0.0;
  const bool listed = !session
                           .execute("SELECT 1 FROM conflict_log WHERE table_name = 'missing_stock' AND "
                                    "record_uuid = :r AND resolution = :k LIMIT 1",
                                    {{"r", record_uuid}, {"k", std::string(conflicts::kFirstStands)}})
                           .empty();
  if (due <= kQuantityTolerance && listed) return;

  OwnChange own(session);
  std::string movement_uuid;
  if (due > kQuantityTolerance) {
    const auto movement = take_back_out(session, *record, due,
                                        "Written off on another till first: " + short_number(due) +
                                            " taken back out of stock");
    if (movement) movement_uuid = movement->uuid;
  }
  if (!listed) {
    const auto product = session.get<Product>(orm::Value(record->product_uuid));
    nlohmann::json ours_json = resolution_json(ours_undone ? undone : kept);
    ours_json["stands"] = !ours_undone;
    ours_json["taken_back"] = ours_undone ? std::max(due, 0.0) : 0.0;
    ours_json["product"] = product && product->name ? nlohmann::json(*product->name) : nlohmann::json(nullptr);
    if (!movement_uuid.empty()) ours_json["movement_uuid"] = movement_uuid;
    nlohmann::json theirs = resolution_json(ours_undone ? kept : undone);
    theirs["till"] = ours_undone ? kept.by : undone.by;
    conflicts::note(session, {record->store_uuid.value_or(""), "missing_stock", record->uuid, ours_json, theirs,
                              conflicts::kFirstStands});
  }
  session.flush();
}

// The records whose settlement the pull may have brought.
std::set<std::string> records_settled_of(orm::Session& session, const derived::PulledTables& pulled) {
  if (const std::set<std::string>* records = pulled.keys_of("missing_stock"))
    return derived::select_for_keys(
        session, "SELECT uuid FROM missing_stock WHERE resolution_settled IS NOT NULL AND uuid IN (", *records);
  return texts(session.execute(
      "SELECT uuid FROM missing_stock WHERE resolution_settled IS NOT NULL AND deleted IS NOT 1"));
}

// ---- One asset revalued on two tills -------------------------------------------------------------

// The equity entry this till wrote with a revaluation of its own: of the asset, on the revaluation's
// date, the one made nearest it and not yet taken by another of its revaluations.
std::shared_ptr<OwnerEquityTransaction> equity_entry_of(orm::Session& session, const AssetRevaluationHistory& row,
                                                        std::set<std::string>& taken) {
  if (!row.revaluation_date || !row.created_at) return nullptr;
  const auto entries =
      session.query<OwnerEquityTransaction>()
          .where("related_asset_uuid = :a AND transaction_type = 'asset_revaluation' AND device_uuid = :d AND "
                 "date = :on AND deleted IS NOT 1",
                  {{"a", row.asset_uuid},
                  {"d", row.device_uuid.value_or("")},
                  {"on", orm::Value(orm::format_date(*row.revaluation_date))},
                  {"at", orm::Value(orm::format_timestamp(*row.created_at))}})
          .order_by("abs(julianday(created_at) - julianday(:at)), uuid")
          .all();
  for (const auto& entry : entries)
    if (taken.insert(entry->uuid).second) return entry;
  return nullptr;
}

// Revaluations of one asset, every till's, in the order of their dates and then of their making: the
// last sets what the asset is worth as its valuer entered it, and each revaluation's equity entry is the
// change from the value the one before it left. No revaluation's own record is changed; this till puts
// its own equity entries right and says so on them.
void revalue_asset_in_order(orm::Session& session, const std::string& device, const std::string& asset_uuid) {
  const auto rows = session.query<AssetRevaluationHistory>()
                        .where("asset_uuid = :a AND deleted IS NOT 1", {{"a", asset_uuid}})
                        .order_by("revaluation_date, created_at, uuid")
                        .all();
  if (rows.size() < 2) return;
  const AssetRevaluationHistory& last = *rows.back();
  // What the asset is worth is the last revaluation's figure on every till: a copy, not stamped.
  session.flush();
  session.execute(
      "UPDATE asset SET current_value = :v, last_revaluation_date = :on, revaluation_reason = :why WHERE uuid = :a "
      "AND (current_value IS NOT :v OR last_revaluation_date IS NOT :on OR revaluation_reason IS NOT :why)",
      {{"v", orm::Value(last.new_value.value_or(0.0))},
       {"on", last.revaluation_date ? orm::Value(orm::format_date(*last.revaluation_date)) : orm::Value()},
       {"why", last.reason ? orm::Value(*last.reason) : orm::Value()},
       {"a", asset_uuid}});
  if (session.connection().changes() > 0)
    if (auto held = session.held(Asset::orm_table(), orm::Value(asset_uuid)); held && held->state() == orm::ObjectState::kPersistent)
      session.refresh(*held);

  std::optional<OwnChange> own;
  std::set<std::string> taken;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const AssetRevaluationHistory& row = *rows[i];
    if (row.device_uuid != device) continue;
    const double entered_from = row.old_value.value_or(0.0);
    const double before = rows[i - 1]->new_value.value_or(0.0);
    const double due = rules::round2(row.new_value.value_or(0.0) - before);
    auto entry = equity_entry_of(session, row, taken);
    const double booked = entry ? entry->amount.value_or(0.0) : 0.0;
    if (std::fabs(booked - due) <= kMoneyTolerance) continue;
    if (!own) {
      own.emplace(session);
      session.flush();
    }
    if (!entry) {
      entry = std::make_shared<OwnerEquityTransaction>();
      entry->transaction_type = "asset_revaluation";
      entry->date = row.revaluation_date;
      entry->related_asset_uuid = asset_uuid;
      entry->recorded_by_user_uuid = row.recorded_by_user_uuid;
      entry->store_uuid = row.store_uuid;
      entry->branch_uuid = row.branch_uuid;
      entry->description = "Revaluation: " + row.reason.value_or("");
      session.add(entry);
    }
    entry->amount = due;
    const std::string said = "Worth " + rules::naira(before) + " before this revaluation (revalued on another till "
                             "first), not the " + rules::naira(entered_from) + " it was entered from: the entry is the change from " +
                             rules::naira(before) + ".";
    const std::string was = entry->description.value_or("");
    if (was.find(said) == std::string::npos) entry->description = was.empty() ? said : was + " " + said;
    conflicts::note(session, {row.store_uuid.value_or(""), "asset_revaluation_history", row.uuid,
                              {{"old_value", entered_from}, {"new_value", row.new_value.value_or(0.0)},
                               {"equity_entry", booked}},
                              {{"value_before", before}, {"equity_entry", due}, {"after", rows[i - 1]->uuid},
                               {"entry_uuid", entry->uuid}},
                              conflicts::kRevalued});
  }
  if (own) session.flush();
}

// ---- One sale edited on two tills ----------------------------------------------------------------

// The movements a sale's edits write, and with the checkout's own taking every movement that makes up
// what the sale took of a product.
constexpr const char* kEditTypes =
    "('SALE_UPDATE_INCREASE', 'SALE_UPDATE_RETURN', 'SALE_ADD_ITEM', 'SALE_RETURN_ITEM', 'SALE_REMOVE_ITEM')";
constexpr const char* kSaleTypes =
    "('sale', 'SALE_UPDATE_INCREASE', 'SALE_UPDATE_RETURN', 'SALE_ADD_ITEM', 'SALE_RETURN_ITEM', "
    "'SALE_REMOVE_ITEM')";

std::string edit_movements() {
  return std::string("reference_type = 'SALE' AND movement_type IN ") + kEditTypes + " AND deleted IS NOT 1";
}

// The edits' movements are few beside the checkouts' (whose reference type is "sale"): an index of
// them alone finds a sale's edits without adding to the cost of every sale's movement.
void index_edit_movements(orm::Session& session) {
  session.execute(
      "CREATE INDEX IF NOT EXISTS ix_stock_movement_sale_edit ON stock_movement (reference_uuid, device_uuid) "
      "WHERE reference_type = 'SALE'");
}

// The sales that two tills or more edited, among those whose lines, edits or header the pull may have
// brought.
std::set<std::string> sales_edited_apart(orm::Session& session, const derived::PulledTables& pulled) {
  const std::set<std::string>* sales = pulled.keys_of("sale");
  const std::set<std::string>* lines = pulled.keys_of("sale_item");
  const std::set<std::string>* movements = pulled.keys_of("stock_movement");
  if (!sales || !lines || !movements)
    return texts(session.execute("SELECT reference_uuid FROM stock_movement WHERE " + edit_movements() +
                                 " GROUP BY reference_uuid HAVING COUNT(DISTINCT device_uuid) > 1"));
  std::set<std::string> brought = *sales;
  const auto of_lines = derived::select_for_keys(session, "SELECT sale_uuid FROM sale_item WHERE uuid IN (", *lines);
  const auto of_movements = derived::select_for_keys(
      session, "SELECT reference_uuid FROM stock_movement WHERE " + edit_movements() + " AND uuid IN (", *movements);
  brought.insert(of_lines.begin(), of_lines.end());
  brought.insert(of_movements.begin(), of_movements.end());
  if (brought.empty()) return {};
  // "<sale>|<till>" for each till that edited one of them.
  const auto editors = derived::select_for_keys(
      session,
      "SELECT DISTINCT reference_uuid || '|' || IFNULL(device_uuid, '') FROM stock_movement WHERE " +
          edit_movements() + " AND reference_uuid IN (",
      brought);
  std::map<std::string, int> tills;
  for (const std::string& pair : editors) ++tills[pair.substr(0, pair.find('|'))];
  std::set<std::string> out;
  for (const auto& [sale, count] : tills)
    if (count > 1) out.insert(sale);
  return out;
}

// The base quantity a quantity edit's note says it left the line at ("... updated from 10.0 to 8.0").
std::optional<double> edited_to(const std::string& notes) {
  const auto at = notes.rfind(" to ");
  if (at == std::string::npos) return std::nullopt;
  try {
    return std::stod(notes.substr(at + 4));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Works the sale's lines, total, balance and amount paid out again from its movements; answers whether
// the tills' edits were made apart (a line's last edit did not see another's), and so are listed.
bool count_edits_of_sale(orm::Session& session, const std::string& sale_uuid, bool& changed) {
  const orm::Params sale_key{{"s", sale_uuid}};
  const orm::Rows sale = session.execute(
      "SELECT total, customer_uuid, amount_paid FROM sale WHERE uuid = :s AND deleted IS NOT 1", sale_key);
  if (sale.empty()) return false;
  const orm::Rows taken = session.execute(
      std::string("SELECT product_uuid, -ROUND(TOTAL(quantity), 6) FROM stock_movement WHERE reference_uuid = :s "
                  "AND movement_type IN ") +
          kSaleTypes + " AND deleted IS NOT 1 GROUP BY product_uuid",
      sale_key);
  bool apart = false;
  for (const auto& row : taken) {
    const std::string product = text_or_empty(row.at(0));
    const double derived = real_or_zero(row.at(1));
    const orm::Rows lines = session.execute(
        "SELECT uuid, quantity, base_unit_quantity, unit_price, discount FROM sale_item WHERE sale_uuid = :s AND "
        "product_uuid = :p AND deleted IS NOT 1",
        {{"s", sale_uuid}, {"p", product}});
    // Two live lines of one product: the movements cannot tell them apart, so they stay as written.
    if (lines.size() != 1) continue;
    const auto& line = lines.front();
    const double quantity = real_or_zero(line.at(1));
    const double stored_base = real_or_zero(line.at(2));
    const double base = stored_base != 0 ? stored_base : quantity;
    const orm::Rows last = session.execute(
        "SELECT notes FROM stock_movement WHERE reference_type = 'SALE' AND reference_uuid = :s AND product_uuid = "
        ":p AND movement_type IN "
        "('SALE_UPDATE_INCREASE', 'SALE_UPDATE_RETURN') AND deleted IS NOT 1 ORDER BY created_at DESC, uuid DESC "
        "LIMIT 1",
        {{"s", sale_uuid}, {"p", product}});
    if (!last.empty())
      if (const auto to = edited_to(text_or_empty(last.front().at(0)));
          to && std::fabs(*to - derived) > kQuantityTolerance)
        apart = true;
    if (std::fabs(derived - base) <= kQuantityTolerance) continue;
    apart = true;
    // In the line's own selling unit: as many base units to one of them as the line was written with.
    const double per_unit = quantity != 0 && base != 0 ? base / quantity : 1.0;
    const double new_quantity = derived / per_unit;
    const double line_total =
        new_quantity * real_or_zero(line.at(3)) * (1.0 - real_or_zero(line.at(4)) / 100.0);
    session.execute(
        "UPDATE sale_item SET quantity = :q, base_unit_quantity = :b, line_total = :t WHERE uuid = :u",
        {{"q", new_quantity}, {"b", derived}, {"t", line_total}, {"u", text_or_empty(line.at(0))}});
    changed = true;
  }
  if (!apart) return false;
  // An edit's total is the sum of its lines.
  session.execute(
      "UPDATE sale SET total = (SELECT ROUND(TOTAL(line_total), 6) FROM sale_item WHERE sale_uuid = sale.uuid AND "
      "deleted IS NOT 1) WHERE uuid = :s AND total IS NOT (SELECT ROUND(TOTAL(line_total), 6) FROM sale_item "
      "WHERE sale_uuid = sale.uuid AND deleted IS NOT 1)",
      sale_key);
  if (session.connection().changes() > 0) changed = true;
  // A sale with money entries takes its balance and amount paid from them (the money refresher, next);
  // one without any was paid in full, and keeps no more than its total on a walk-in sale.
  const bool has_entries = !session
                                .execute("SELECT 1 FROM financial_instrument fi JOIN instrument_ledger_entry e ON "
                                         "e.instrument_uuid = fi.uuid WHERE fi.related_sale_uuid = :s AND "
                                         "e.deleted IS NOT 1 AND e.transaction_type IN ('sale', 'overpayment', "
                                         "'reversal') LIMIT 1",
                                         sale_key)
                                .empty();
  if (!has_entries) {
    session.execute(
        "UPDATE sale SET amount_paid = CASE WHEN customer_uuid IS NULL AND amount_paid > total THEN total ELSE "
        "amount_paid END, balance = ROUND(total - CASE WHEN customer_uuid IS NULL AND amount_paid > total THEN "
        "total ELSE amount_paid END, 6) WHERE uuid = :s AND amount_paid IS NOT NULL AND total IS NOT NULL AND "
        "(balance IS NOT ROUND(total - CASE WHEN customer_uuid IS NULL AND amount_paid > total THEN total ELSE "
        "amount_paid END, 6) OR (customer_uuid IS NULL AND amount_paid > total))",
        sale_key);
    if (session.connection().changes() > 0) changed = true;
  }
  return true;
}

// Lists the sale on the sync page, once: edited on two tills apart, and both edits count. Its lines'
// notes that one till's version replaced the other's are dropped: neither was replaced, both count.
void note_edits_counted(orm::Session& session, const std::string& device, const std::string& sale_uuid,
                        const orm::Value& total_before) {
  session.execute("DELETE FROM conflict_log WHERE table_name = 'sale_item' AND resolution IN (:r, :l) AND "
                  "record_uuid IN (SELECT uuid FROM sale_item WHERE sale_uuid = :s)",
                  {{"r", std::string(conflicts::kRemoteWon)}, {"l", std::string(conflicts::kLocalWon)},
                   {"s", sale_uuid}});
  if (!session
           .execute("SELECT 1 FROM conflict_log WHERE table_name = 'sale' AND record_uuid = :s AND resolution = :k "
                    "LIMIT 1",
                    {{"s", sale_uuid}, {"k", std::string(conflicts::kEditsCounted)}})
           .empty())
    return;
  const orm::Rows sale = session.execute("SELECT total, store_uuid FROM sale WHERE uuid = :s", {{"s", sale_uuid}});
  if (sale.empty()) return;
  std::string other;
  for (const auto& row : session.execute("SELECT DISTINCT device_uuid FROM stock_movement WHERE reference_uuid = :s "
                                         "AND " + edit_movements() + " ORDER BY device_uuid",
                                         {{"s", sale_uuid}}))
    if (const std::string d = text_or_empty(row.at(0)); !d.empty() && d != device && other.empty()) other = d;
  conflicts::note(session, {text_or_empty(sale.front().at(1)), "sale", sale_uuid,
                            {{"total", total_before.is_null() ? nlohmann::json(nullptr)
                                                              : nlohmann::json(total_before.as_real())}},
                            {{"total", real_or_zero(sale.front().at(0))},
                             {"till", other.empty() ? nlohmann::json(nullptr) : nlohmann::json(other)}},
                            conflicts::kEditsCounted});
}

// ---- A shift closed before all of it had arrived -------------------------------------------------

void recount_shift(orm::Session& session, const std::string& device, const std::string& shift_uuid) {
  auto shift = session.get<POSShift>(orm::Value(shift_uuid));
  // The till that opened the shift holds its refunds (they are kept on the till that paid them): the
  // count is its own, so two tills never count one shift two ways.
  if (!shift || shift->status != "Closed" || shift->device_uuid != device || !shift->expected_cash) return;
  const auto f = shift_cash::figures(session, *shift);
  if (std::fabs(f.expected_cash - *shift->expected_cash) <= kMoneyTolerance) return;
  OwnChange own(session);
  session.flush();
  const nlohmann::json was = {{"expected_cash", *shift->expected_cash},
                              {"difference", shift->difference ? nlohmann::json(*shift->difference) : nullptr}};
  shift->expected_cash = f.expected_cash;
  shift->difference = shift->actual_cash.value_or(0.0) - f.expected_cash;
  conflicts::note(session, {shift->store_uuid.value_or(""), "pos_shift", shift->uuid, was,
                            {{"expected_cash", f.expected_cash}, {"difference", *shift->difference},
                             {"cash_sales", f.cash_sales}, {"payouts", f.payouts}},
                            conflicts::kRecounted});
  session.flush();
}

}  // namespace

void reverse_second_finds(orm::Session& session, const derived::PulledTables& pulled) {
  if (!pulled.any({"stock_movement", "missing_stock"})) return;
  const auto device = this_till();
  if (!device) return;
  for (const std::string& record : records_found_of(session, pulled)) reverse_for_record(session, *device, record);
}

void settle_found_or_written_off(orm::Session& session, const derived::PulledTables& pulled) {
  if (!pulled.any({"missing_stock"})) return;
  const auto device = this_till();
  if (!device) return;
  for (const std::string& record : records_settled_of(session, pulled))
    settle_first_resolution(session, *device, record);
}

void revalue_in_order(orm::Session& session, const derived::PulledTables& pulled) {
  if (!pulled.any({"asset_revaluation_history"})) return;
  const auto device = this_till();
  if (!device) return;
  const std::set<std::string>* rows = pulled.keys_of("asset_revaluation_history");
  const std::set<std::string> assets =
      rows ? derived::select_for_keys(session, "SELECT asset_uuid FROM asset_revaluation_history WHERE uuid IN (",
                                      *rows)
           : texts(session.execute("SELECT asset_uuid FROM asset_revaluation_history WHERE deleted IS NOT 1 "
                                   "GROUP BY asset_uuid HAVING COUNT(*) > 1"));
  for (const std::string& asset : assets) revalue_asset_in_order(session, *device, asset);
}

void count_every_sale_edit(orm::Session& session, const derived::PulledTables& pulled) {
  if (!pulled.any({"sale", "sale_item", "stock_movement"})) return;
  const std::string device = this_till().value_or("");
  session.flush();
  index_edit_movements(session);
  bool changed = false;
  // Only a sale that two tills edited: one till's own edits are exactly as it wrote them.
  for (const std::string& sale : sales_edited_apart(session, pulled)) {
    const orm::Params key{{"s", sale}};
    const orm::Rows before = session.execute("SELECT total FROM sale WHERE uuid = :s", key);
    bool this_changed = false;
    if (count_edits_of_sale(session, sale, this_changed))
      note_edits_counted(session, device, sale, before.empty() ? orm::Value() : before.front().at(0));
    if (!this_changed) continue;
    changed = true;
    if (auto held = session.held(Sale::orm_table(), orm::Value(sale));
        held && held->state() == orm::ObjectState::kPersistent)
      session.refresh(*held);
  }
  if (changed) money::settle(session);
  session.flush();
}

void recount_closed_shifts(orm::Session& session, const derived::PulledTables& pulled) {
  if (!pulled.any({"sale", "expense", "pos_shift"})) return;
  const auto device = this_till();
  if (!device) return;
  const std::set<std::string>* sales = pulled.keys_of("sale");
  const std::set<std::string>* expenses = pulled.keys_of("expense");
  const std::set<std::string>* shifts = pulled.keys_of("pos_shift");
  std::set<std::string> due;
  if (!sales || !expenses || !shifts) {
    due = texts(session.execute(
        "SELECT uuid FROM pos_shift WHERE status = 'Closed' AND device_uuid = :d AND deleted IS NOT 1",
        {{"d", *device}}));
  } else {
    due = *shifts;
    const auto of_sales = derived::select_for_keys(session, "SELECT shift_uuid FROM sale WHERE uuid IN (", *sales);
    const auto of_expenses =
        derived::select_for_keys(session, "SELECT shift_uuid FROM expense WHERE uuid IN (", *expenses);
    due.insert(of_sales.begin(), of_sales.end());
    due.insert(of_expenses.begin(), of_expenses.end());
  }
  for (const std::string& shift : due) recount_shift(session, *device, shift);
}

}  // namespace kov::models::done_once
