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
  auto product = session.get<Product>(orm::Value(record->product_uuid));
  if (!product) return;

  OwnChange own(session);
  // The goods came back once: stock the other till already counted found again leaves the ledger. The
  // cache keeps to what the shelf can hold (it never goes below zero); the ledger carries the whole of it.
  session.flush();
  const double previous = product->stock;
  session.execute("UPDATE product SET stock = MAX(ROUND(stock - :q, 3), 0.0) WHERE uuid = :p",
                  {{"q", due}, {"p", product->uuid}});
  session.refresh(*product);
  auto movement = std::make_shared<StockMovement>();
  movement->product_uuid = product->uuid;
  movement->quantity = -due;
  movement->movement_type = kFoundReversed;
  movement->reference_uuid = record->uuid;
  movement->reference_type = "missing_stock";
  movement->branch_uuid = record->branch_uuid ? record->branch_uuid : product->branch_uuid;
  movement->previous_stock = previous;
  movement->current_stock = product->stock;
  movement->notes = "Found on another till as well: " + short_number(due) + " taken back out of stock";
  session.add(movement);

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
