#include "services/sync_admin/conflict_words.h"

#include <array>
#include <map>
#include <optional>
#include <string_view>

#include "models/conflict_notes.h"

namespace kov::services::sync_admin {
namespace {

namespace kinds = models::conflicts;

struct TableWords {
  const char* noun;
  const char* label_column;  // the column that names one of its records; null when none does
};

// The record types a note may name, in an owner's words, with the column that names a record. Only
// these tables are ever read for a name.
const std::map<std::string, TableWords, std::less<>>& table_words() {
  static const std::map<std::string, TableWords, std::less<>> words = {
      {"product", {"product", "name"}},
      {"category", {"category", "name"}},
      {"customer", {"customer", "name"}},
      {"supplier", {"supplier", "name"}},
      {"user", {"staff account", "username"}},
      {"expense_category", {"expense category", "name"}},
      {"expense", {"expense", "description"}},
      {"asset", {"asset", "name"}},
      {"branch", {"branch", "name"}},
      {"store", {"store", "name"}},
      {"device_registry", {"till", "device_name"}},
      {"bulk_price", {"bulk unit", "unit_name"}},
      {"branch_stock", {"branch stock", nullptr}},
      {"sale", {"sale", nullptr}},
      {"sale_item", {"sale line", nullptr}},
      {"stock_movement", {"stock movement", nullptr}},
      {"missing_stock", {"missing stock record", nullptr}},
      {"purchase_expense", {"purchase", nullptr}},
      {"purchase_expense_item", {"purchase line", nullptr}},
      {"financial_instrument", {"credit account", nullptr}},
      {"credit_ledger_entry", {"credit entry", nullptr}},
      {"instrument_ledger_entry", {"credit account entry", nullptr}},
      {"owner_equity_transaction", {"owner's equity entry", nullptr}},
      {"asset_revaluation_history", {"asset revaluation", nullptr}},
      {"pos_shift", {"shift", nullptr}},
  };
  return words;
}

std::string spaced(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c == '_') c = ' ';
  return out;
}

std::string noun_of(const std::string& table) {
  const auto it = table_words().find(table);
  return it != table_words().end() ? it->second.noun : spaced(table);
}

// A column in words: "selling price"; a reference names what it points at ("category").
std::string column_words(std::string_view column) {
  if (column.ends_with("_uuid")) column.remove_suffix(5);
  return spaced(column);
}

std::string value_words(const Json& v) {
  if (v.is_null()) return "(empty)";
  if (v.is_boolean()) return v.get<bool>() ? "yes" : "no";
  if (v.is_string()) return v.get<std::string>().empty() ? "(empty)" : v.get<std::string>();
  return v.dump();
}

// The stored text of a version as JSON; null when there is none or it does not read.
Json parsed(const Json& text) {
  if (!text.is_string()) return nullptr;
  return Json::parse(text.get<std::string>(), nullptr, false, true);
}

// The columns of a version: its `values` when it has them, else the version itself (a whole row).
const Json* values_of(const Json& version) {
  if (!version.is_object()) return nullptr;
  if (auto it = version.find("values"); it != version.end() && it->is_object()) return &*it;
  return &version;
}

std::optional<std::string> label_in(const Json& version, const char* column) {
  const Json* values = values_of(version);
  if (!values || !column) return std::nullopt;
  const auto it = values->find(column);
  if (it == values->end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// The record's name: from the version that stands, the other, else as the till holds the record now.
std::optional<std::string> record_name(orm::Session& session, const std::string& table, const Json& kept,
                                       const Json& other, const std::string& uuid) {
  const auto it = table_words().find(table);
  if (it == table_words().end() || !it->second.label_column) return std::nullopt;
  if (auto name = label_in(kept, it->second.label_column)) return name;
  if (auto name = label_in(other, it->second.label_column)) return name;
  if (uuid.empty()) return std::nullopt;
  try {
    const orm::Rows rows = session.execute("SELECT " + orm::quote_identifier(it->second.label_column) +
                                               " FROM " + orm::quote_identifier(table) + " WHERE uuid = :u",
                                           {{"u", uuid}});
    if (!rows.empty() && rows[0][0].is_text() && !rows[0][0].as_text().empty()) return rows[0][0].as_text();
  } catch (const std::exception&) {
    // A table this till does not have (an older database): the record goes without its name.
  }
  return std::nullopt;
}

std::string record_words(orm::Session& session, const std::string& table, const Json& kept, const Json& other,
                         const std::string& uuid) {
  const std::string noun = noun_of(table);
  if (auto name = record_name(session, table, kept, other, uuid)) return noun + " \u201c" + *name + "\u201d";
  return noun + (uuid.size() >= 8 ? " " + uuid.substr(0, 8) : std::string());
}

// A till in words: this one, its name as the store's device list gives it, or its short key.
std::string till_words(orm::Session& session, const Json& device, const std::string& this_device) {
  if (!device.is_string() || device.get<std::string>().empty()) return "another till or the owner portal";
  const std::string d = device.get<std::string>();
  if (d == this_device) return "this till";
  try {
    const orm::Rows rows = session.execute(
        "SELECT device_name FROM device_registry WHERE uuid = :d OR device_uuid = :d LIMIT 1", {{"d", d}});
    if (!rows.empty() && rows[0][0].is_text() && !rows[0][0].as_text().empty())
      return "till \u201c" + rows[0][0].as_text() + "\u201d";
  } catch (const std::exception&) {
    // No device list to name it from: its short key does.
  }
  return "another till (" + d.substr(0, 8) + ")";
}

Json till_of(const Json& version) {
  if (!version.is_object()) return nullptr;
  const auto it = version.find("till");
  return it == version.end() ? Json(nullptr) : *it;
}

// The columns whose values the two versions hold differently, in words.
Json changes_between(const Json& mine, const Json& theirs) {
  Json out = Json::array();
  const Json* a = values_of(mine);
  const Json* b = values_of(theirs);
  if (!a || !b) return out;
  for (const auto& [column, value] : a->items()) {
    const auto other = b->find(column);
    if (other == b->end() || *other == value) continue;
    const bool hidden = value.is_string() && value.get<std::string>().starts_with("(not shown");
    out.push_back({{"column", column_words(column)},
                   {"this_till", hidden ? std::string("not shown") : value_words(value)},
                   {"other", hidden ? std::string("changed, not shown") : value_words(*other)}});
  }
  return out;
}

std::string capitalised(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

}  // namespace

void put_in_words(orm::Session& session, Json& note, const std::string& this_device) {
  const std::string table = note.value("table_name", Json("")).is_string() ? note.value("table_name", "") : "";
  const std::string uuid = note.value("record_uuid", Json("")).is_string() ? note.value("record_uuid", "") : "";
  const std::string kind = note.value("resolution", Json("")).is_string() ? note.value("resolution", "") : "";
  const Json local = parsed(note.value("local_data", Json(nullptr)));
  const Json remote = parsed(note.value("remote_data", Json(nullptr)));
  const bool local_won = kind == kinds::kLocalWon;
  const Json& kept = local_won ? local : remote;
  const Json& lost = local_won ? remote : local;
  const std::string record = record_words(session, table, kept, lost, uuid);
  const std::string other_till = till_words(session, till_of(remote), this_device);
  note["record"] = record;
  note["changes"] = Json::array();
  note["kept"] = nullptr;
  note["edited_at"] = nullptr;

  std::string summary;
  if (kind == kinds::kRemoteWon || kind == kinds::kLocalWon) {
    note["changes"] = changes_between(local, remote);
    note["kept"] = local_won ? "this till's" : other_till + "'s";
    if (kept.is_object() && kept.contains("edited_at") && kept["edited_at"].is_string())
      note["edited_at"] = kept["edited_at"];
    summary = local_won ? capitalised(record) + " was edited on this till and on " + other_till +
                              " without either seeing the other; this till's edit was the later and is kept."
                        : capitalised(record) + " was edited on this till and on " + other_till +
                              " without either seeing the other; the edit from " + other_till +
                              " was the later and replaced this till's.";
  } else if (kind == kinds::kMerged) {
    summary = "Two records of one name became one: this till's " + record +
              " is now the store's record of that name, and everything recorded under it moved with it.";
  } else if (kind == kinds::kRenameAsked) {
    summary = capitalised(record) +
              " has a name another store already uses; it waits on this till until it is renamed, then "
              "reaches the cloud.";
  } else if (kind == kinds::kReversed) {
    summary = capitalised(record) +
              " was done on two tills; what is done only once was undone on this till, so it counts once.";
  } else if (kind == kinds::kReapplied) {
    summary = capitalised(record) +
              " was changed on two tills; this till's change was applied again after the other's, so both "
              "count.";
  } else if (kind == kinds::kRevalued) {
    summary = capitalised(record) +
              " was made on this till while another till revalued the same asset first: the later "
              "revaluation sets the asset's value as entered, and this till's equity entry now counts the "
              "change from the value before it.";
  } else if (kind == kinds::kEditsCounted) {
    summary = capitalised(record) + " was edited on two tills (this till and " + other_till +
              ") without either seeing the other, and both edits count: each change of a line counts once, "
              "as its stock did, and the total, balance and payments follow. If one change was keyed on both "
              "tills, edit the sale again to undo one of them.";
  } else if (kind == kinds::kRecounted) {
    summary = capitalised(record) +
              " was closed on another till before this till's entries reached it; its figures were counted "
              "again with them.";
  } else {
    summary = capitalised(record) + " differed between this till and the cloud" +
              (kind.empty() ? std::string(".") : " (settled: " + spaced(kind) + ").");
  }
  note["summary"] = summary;
}

}  // namespace kov::services::sync_admin
