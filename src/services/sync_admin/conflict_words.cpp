#include "services/sync_admin/conflict_words.h"

#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "models/conflict_notes.h"
#include "models/rule_text.h"
#include "models/sync_record.h"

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

enum class Figure { kMoney, kQuantity, kCount, kOther };

// What kind of figure a column holds, so that it reads as the other pages show it: money as "₦3,200.00",
// quantities with three decimals as the stock pages give them ("12.000"), counts whole.
Figure figure_of(std::string_view column) {
  static const std::set<std::string_view, std::less<>> money = {
      "amount", "total", "balance", "credit_limit", "discount", "total_spent", "change_given", "opening_cash",
      "closing_cash", "expected_cash", "cash_difference"};
  static const std::set<std::string_view, std::less<>> quantity = {"stock", "quantity", "previous_stock",
                                                                   "current_stock", "quantity_per_unit"};
  if (money.count(column) || column.ends_with("_price") || column.ends_with("_amount") ||
      column.ends_with("_balance") || column.ends_with("_value") || column.ends_with("_cost") ||
      column.ends_with("_paid") || column.ends_with("_total"))
    return Figure::kMoney;
  if (quantity.count(column) || column.ends_with("_quantity") || column.ends_with("_stock_level") ||
      column.ends_with("_stock"))
    return Figure::kQuantity;
  if (column.ends_with("_count") || column.ends_with("_score") || column == "retry_count") return Figure::kCount;
  return Figure::kOther;
}

// A stored number as a person reads it: whole values without a trailing ".0".
std::string number_words(double v) {
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  return models::rules::shortest(v);
}

// A figure that a version holds as decimal text (fixed-point columns travel so: "12.500").
std::optional<double> decimal_text(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::size_t used = 0;
  try {
    const double v = std::stod(text, &used);
    if (used == text.size() && std::isfinite(v)) return v;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::string value_words(std::string_view column, const Json& v) {
  if (v.is_null()) return "(empty)";
  if (v.is_boolean()) return v.get<bool>() ? "yes" : "no";
  const Figure figure = figure_of(column);
  std::optional<double> number;
  if (v.is_number()) number = v.get<double>();
  if (v.is_string() && figure != Figure::kOther) number = decimal_text(v.get<std::string>());
  if (v.is_string() && !number) return v.get<std::string>().empty() ? "(empty)" : v.get<std::string>();
  if (!number) return v.dump();
  const double n = *number;
  switch (figure) {
    case Figure::kMoney: return models::rules::naira(n);
    case Figure::kQuantity: return models::rules::fixed3(n);
    case Figure::kCount: return number_words(std::round(n));
    case Figure::kOther: break;
  }
  return number_words(n);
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

// A till in words: this one, or its name as the store's device list gives it followed by its short id
// (the first 8 characters of its uuid, as the device lists show it), since two tills on one computer
// share a name; without a device record, its short id alone.
std::string till_words(orm::Session& session, const Json& device, const std::string& this_device) {
  if (!device.is_string() || device.get<std::string>().empty()) return "another till or the owner portal";
  const std::string d = device.get<std::string>();
  if (d == this_device) return "this till";
  if (d == "portal") return "the owner portal";  // the cloud's name for the portal's own writes
  std::string id = d;
  try {
    const orm::Rows rows = session.execute(
        "SELECT device_name, uuid FROM device_registry WHERE uuid = :d OR device_uuid = :d LIMIT 1", {{"d", d}});
    if (!rows.empty() && rows[0][1].is_text() && !rows[0][1].as_text().empty()) id = rows[0][1].as_text();
    if (!rows.empty() && rows[0][0].is_text() && !rows[0][0].as_text().empty())
      return "till \u201c" + rows[0][0].as_text() + "\u201d (" + id.substr(0, 8) + ")";
  } catch (const std::exception&) {
    // No device list to name it from: its short id does.
  }
  return "another till (" + id.substr(0, 8) + ")";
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
                   {"this_till", hidden ? std::string("not shown") : value_words(column, value)},
                   {"other", hidden ? std::string("changed, not shown") : value_words(column, *other)}});
  }
  return out;
}

// The keys by which two records of a table are one record of the store, in an owner's words.
const std::vector<std::pair<const char*, const char*>>& key_words(std::string_view table) {
  static const std::map<std::string, std::vector<std::pair<const char*, const char*>>, std::less<>> words = {
      {"product", {{"sku", "SKU"}, {"barcode", "barcode"}}},
      {"category", {{"name", "name"}}},
      {"expense_category", {{"name", "name"}}},
      {"supplier", {{"name", "name"}}},
      {"customer", {{"phone", "phone number"}, {"email", "e-mail address"}}},
      {"user", {{"username", "user name"}}},
      {"bulk_price", {{"unit_name", "unit name"}}},
      {"branch_stock", {{"product_uuid", "branch and product"}}},
  };
  static const std::vector<std::pair<const char*, const char*>> none;
  const auto it = words.find(table);
  return it != words.end() ? it->second : none;
}

// The keys the two versions share ("SKU", "SKU and barcode"); when the note does not show which, the
// table's keys ("SKU or barcode"), or "key" for a table of none.
std::string shared_key(std::string_view table, const Json& mine, const Json& theirs) {
  const Json* a = values_of(mine);
  const Json* b = values_of(theirs);
  std::string out;
  for (const auto& [column, words] : key_words(table)) {
    if (!a || !b) break;
    const auto x = a->find(column);
    const auto y = b->find(column);
    if (x == a->end() || y == b->end() || !x->is_string() || x->get<std::string>().empty() || *x != *y) continue;
    out += (out.empty() ? "" : " and ") + std::string(words);
  }
  if (!out.empty()) return out;
  for (const auto& key : key_words(table)) out += (out.empty() ? "" : " or ") + std::string(key.second);
  return out.empty() ? "key" : out;
}

std::string text_in(const Json& version, const char* column) {
  const Json* values = values_of(version);
  if (!values) return {};
  const auto it = values->find(column);
  return it != values->end() && it->is_string() ? it->get<std::string>() : std::string();
}

// When a product's record came to hold the opening stock of two or more tills' records (each keyed as
// new with its shelf counted), the sentence that says so and how much that made, so that an owner can
// correct a shelf counted twice; empty when it holds one opening or none.
std::string openings_added(orm::Session& session, const std::string& product, const std::string& this_device) {
  orm::Rows rows;
  try {
    rows = session.execute(
        "SELECT quantity, device_uuid FROM stock_movement WHERE product_uuid = :p AND reference_type = "
        "'product_creation' AND coalesce(deleted, 0) = 0 ORDER BY created_at",
        {{"p", product}});
  } catch (const std::exception&) {
    return {};  // a database without the ledger
  }
  if (rows.size() < 2) return {};
  std::string each;
  double total = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const double q = rows[i][0].is_null() ? 0.0 : rows[i][0].as_real();
    total += q;
    const Json device = rows[i][1].is_text() ? Json(rows[i][1].as_text()) : Json(nullptr);
    each += (i == 0 ? "" : i + 1 == rows.size() ? " and " : ", ") + models::rules::fixed3(q) + " on " +
            till_words(session, device, this_device);
  }
  return " Each record came with an opening stock (" + each + "), and they were added together: " +
         models::rules::fixed3(total) +
         " in all. If one shelf was counted on two tills, correct the stock with an adjustment.";
}

std::string capitalised(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

double figure_in(const Json& version, const char* key) {
  const auto it = version.is_object() ? version.find(key) : version.end();
  return it != version.end() && it->is_number() ? it->get<double>() : 0.0;
}

// What one till did to a missing-stock record: "found 4", "wrote off 4", "found 1 and wrote off 3".
std::string resolution_words(const Json& version) {
  const double found = figure_in(version, "found");
  const double written_off = figure_in(version, "written_off");
  std::string out;
  if (found > 0.0005) out = "found " + number_words(found);
  if (written_off > 0.0005) out += (out.empty() ? "" : " and ") + std::string("wrote off ") + number_words(written_off);
  return out.empty() ? "resolved it" : out;
}

// A record resolved on two tills apart, the first to reach the cloud standing: which, and what the
// till whose resolution was undone did about it.
std::string first_stands_words(const std::string& record, const Json& local,
                               const Json& remote, const std::string& other_till) {
  const bool stands = local.is_object() && local.value("stands", false);
  const std::string what = local.is_object() && local.contains("product") && local["product"].is_string()
                               ? "The missing stock of \u201c" + local["product"].get<std::string>() + "\u201d"
                               : capitalised(record);
  std::string out = what + " was resolved on two tills without either seeing the other: this till " +
                    resolution_words(local) + ", " + other_till + " " + resolution_words(remote) + ". ";
  if (stands) {
    out += "This till's reached the cloud first and stands; the other was undone";
    const double found = figure_in(remote, "found");
    return out + (found > 0.0005 ? ", and the " + number_words(found) + " found there were taken back out of stock."
                                 : ".");
  }
  out += "The one from " + other_till + " reached the cloud first and stands; this till's was undone";
  const double taken = figure_in(local, "taken_back");
  return out + (taken > 0.0005 ? ": the " + number_words(taken) + " found here were taken back out of stock."
                               : ", and the record reads as " + other_till + " left it.");
}

}  // namespace

void put_in_words(orm::Session& session, Json& note, const std::string& this_device) {
  const std::string table = note.value("table_name", Json("")).is_string() ? note.value("table_name", "") : "";
  const std::string uuid = note.value("record_uuid", Json("")).is_string() ? note.value("record_uuid", "") : "";
  const std::string kind = note.value("resolution", Json("")).is_string() ? note.value("resolution", "") : "";
  const Json local = parsed(note.value("local_data", Json(nullptr)));
  const Json remote = parsed(note.value("remote_data", Json(nullptr)));
  const bool local_won = kind == kinds::kLocalWon;
  // A note of a merge into this till's record keeps that record as its own version.
  const Json& kept = local_won || kind == kinds::kKept ? local : remote;
  const Json& lost = local_won || kind == kinds::kKept ? remote : local;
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
    // The store's record is the cloud's row: the till that made it is its device.
    const std::string key = shared_key(table, local, remote);
    const std::string maker = till_words(session, Json(text_in(remote, "device_uuid")), this_device);
    summary = "Two records with the same " + key + " became one: this till's " + record +
              " gave way to the store's record of that " + key + ", made on " + maker +
              ", and everything recorded under it moved to that record.";
    if (table == "product") summary += openings_added(session, uuid, this_device);
  } else if (kind == kinds::kKept) {
    // The record that gave way is the other till's: that till is its device.
    const std::string key = shared_key(table, local, remote);
    const std::string giver = till_words(session, Json(text_in(remote, "device_uuid")), this_device);
    summary = "Two records with the same " + key + " became one: the " + noun_of(table) + " made on " + giver +
              " gave way to this till's " + record + ", the store's record of that " + key +
              ", and everything recorded under it moved to this till's record.";
    if (table == "product") summary += openings_added(session, uuid, this_device);
  } else if (kind == kinds::kRenameAsked) {
    summary = capitalised(record) +
              " has a name another store already uses; it waits on this till until it is renamed, then "
              "reaches the cloud.";
  } else if (kind == kinds::kValueTaken) {
    const std::string column = remote.is_object() && remote.contains("column") && remote["column"].is_string()
                                   ? remote["column"].get<std::string>()
                                   : std::string();
    const std::string value = column == "email" ? "an e-mail" : "a " + spaced(column);
    summary = capitalised(record) + " has " + value + " another " + noun_of(table) +
              " already uses. Both are kept; this one waits on this till until one of them is given another " +
              (column == "email" ? std::string("e-mail") : spaced(column)) + ", then reaches the cloud.";
  } else if (kind == kinds::kReversed) {
    summary = capitalised(record) +
              " was done on two tills; what is done only once was undone on this till, so it counts once.";
  } else if (kind == kinds::kReapplied) {
    summary = capitalised(record) +
              " was changed on two tills; this till's change was applied again after the other's, so both "
              "count.";
  } else if (kind == kinds::kRevalued) {
    summary = capitalised(record) +
              " was made on this till while another till revalued the same asset: revaluations count in "
              "the order of their dates, the last sets the asset's value as entered, and this till's equity "
              "entry now counts the change from the value before it.";
  } else if (kind == kinds::kEditsCounted) {
    summary = capitalised(record) + " was edited on two tills (this till and " + other_till +
              ") without either seeing the other, and both edits count: each change of a line counts once, "
              "as its stock did, and the total, balance and payments follow. If one change was keyed on both "
              "tills, edit the sale again to undo one of them.";
  } else if (kind == kinds::kFirstStands) {
    summary = first_stands_words(record, local, remote, other_till);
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

namespace {

// A stored time in the notes' form (ISO 8601); null when there is none or it does not read.
Json when_of(const orm::Value& stored) {
  if (!stored.is_text()) return nullptr;
  try {
    return models::iso_timestamp(stored.as_text());
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

Json merges_seen_in_stock(orm::Session& session, const std::string& store, const std::string& this_device) {
  Json out = Json::array();
  orm::Rows rows;
  std::set<std::string> noted;
  try {
    for (const orm::Row& r : session.execute(
             "SELECT record_uuid FROM conflict_log WHERE table_name = 'product' AND resolution IN (:r, :k)",
             {{"r", kinds::kMerged}, {"k", kinds::kKept}}))
      if (r[0].is_text()) noted.insert(r[0].as_text());
    orm::Params params;
    // Read from the products' creation entries alone (their read index), never the whole ledger.
    std::string where = "reference_type = 'product_creation' AND coalesce(deleted, 0) = 0";
    if (!store.empty()) {
      where += " AND (+store_uuid = :s OR +store_uuid IS NULL)";
      params.emplace_back("s", store);
    }
    rows = session.execute("SELECT product_uuid, MAX(created_at) FROM stock_movement WHERE " + where +
                               " GROUP BY product_uuid HAVING COUNT(*) > 1 ORDER BY MAX(created_at) DESC LIMIT 100",
                           params);
  } catch (const std::exception&) {
    return out;  // a database without the ledger
  }
  for (const orm::Row& row : rows) {
    if (!row[0].is_text() || noted.count(row[0].as_text())) continue;
    const std::string product = row[0].as_text();
    std::string maker;
    try {
      const orm::Rows made = session.execute("SELECT device_uuid FROM product WHERE uuid = :p", {{"p", product}});
      if (!made.empty() && made[0][0].is_text()) maker = made[0][0].as_text();
    } catch (const std::exception&) {
    }
    const std::string record = record_words(session, "product", nullptr, nullptr, product);
    out.push_back({{"table_name", "product"},
                   {"record_uuid", product},
                   {"resolution", kinds::kMerged},
                   {"resolved_at", when_of(row[1])},
                   {"record", record},
                   {"changes", Json::array()},
                   {"kept", nullptr},
                   {"edited_at", nullptr},
                   {"summary", capitalised(record) + " was keyed as new on two tills, and the two records became one: " +
                                   "the one made on " + till_words(session, Json(maker), this_device) +
                                   " stands, and everything recorded under the other moved to it." +
                                   openings_added(session, product, this_device)}});
  }
  return out;
}

}  // namespace kov::services::sync_admin
