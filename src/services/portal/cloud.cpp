/*
 * Reads and writes the cloud through PostgREST queries and server functions, using a client the
 * caller passes in and keeping no state of its own. Short equality reads go through select_rows,
 * and the single-row lookups take its first row. Reads that may be long go through fetch_all_pages
 * in a fixed order, and a store's data is narrowed by live_group. Summed figures are rpc calls
 * whose answers are handed back as they come. Nothing here catches an exception, so a failure
 * raised by the client reaches the caller.
 */
#include "services/portal/cloud.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <set>
#include <utility>

#include "platform/orm/value.h"

namespace kov::services::portal {

namespace {

// Many rows can share a last_updated stamp, so uuid settles their order. Without that tie-break,
// rows with equal stamps could change places between two page requests and be read twice or
// missed.
constexpr const char* PAGE_ORDER = "last_updated.asc,uuid.asc";
// Fifty uuids of 36 characters with their commas come to 1,849 characters, before any quoting or
// encoding.
constexpr std::size_t ITEM_SLICE = 50;

// A key as the cloud's uuid columns hold it: 36 characters, hex digits in the 8-4-4-4-12 groups.
bool is_uuid_key(const std::string& text) {
  // The length is checked first, so the four dash positions below always exist. Hex digits pass in
  // either case, and the digits themselves are not judged, so the nil uuid passes too.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// Whether a condition on a row's key names no row whatever the cloud holds: a key the request typed
// that is no uuid (the cloud would refuse the whole read for it).
bool names_no_row(const Conditions& conditions) {
  // The type is tested before the text is taken out, so a number or null under "uuid" counts as
  // naming no row instead of throwing. Other columns are not looked at.
  for (const auto& [column, value] : conditions)
    if (column == "uuid" && (!value.is_string() || !is_uuid_key(value.get<std::string>()))) return true;
  return false;
}

}  // namespace

Json select_rows(cloud_client::SupabaseClient& client, const std::string& table, const std::string& columns,
                 const Conditions& conditions) {
  // A typed key such as "abc" gives the same empty list as a uuid nobody has, so callers handle
  // one "not found" case and no request is sent.
  if (names_no_row(conditions)) return Json::array();
  Json data = client.table(table).select(columns).filter(conditions).execute().data;
  return data.is_array() ? data : Json::array();
}

// No order is asked for, so if several rows match, the result is whichever the cloud lists first.
// Use it with conditions that pick out one row.
std::optional<Json> first_row(cloud_client::SupabaseClient& client, const std::string& table,
                              const Conditions& conditions) {
  const Json rows = select_rows(client, table, "*", conditions);
  if (rows.empty()) return std::nullopt;
  return rows[0];
}

void upsert_row(cloud_client::SupabaseClient& client, const std::string& table, const Json& record) {
  client.table(table).upsert(Json::array({record}), "uuid").execute();
}

std::optional<Json> store_row(cloud_client::SupabaseClient& client, const std::string& table, const std::string& uuid,
                              const std::string& store_uuid) {
  // All three conditions must hold, so a uuid that belongs to another store finds nothing. The
  // equality on deleted also passes over a row where that column is null, which live_group would
  // keep.
  return first_row(client, table, {{"uuid", uuid}, {"store_uuid", store_uuid}, {"deleted", "false"}});
}

std::optional<Json> store_settings(cloud_client::SupabaseClient& client, const std::string& store_uuid) {
  return first_row(client, "settings", {{"store_uuid", store_uuid}});
}

std::optional<Json> store_branch(cloud_client::SupabaseClient& client, const std::string& store_uuid,
                                 const std::string& branch_uuid) {
  if (branch_uuid.empty()) return std::nullopt;
  return first_row(client, "branch",
                   {{"uuid", branch_uuid}, {"store_uuid", store_uuid}, {"deleted", "false"}});
}

// Takes the conditions without surrounding brackets, unlike read_all, whose group must already be
// bracketed as live_group builds it. Values inside the text must be quoted by the caller.
Json read_all_ordered(cloud_client::SupabaseClient& client, const std::string& table, const std::string& conditions) {
  http::QueryParams params = {{"select", "*"}, {"order", PAGE_ORDER}};
  cloud_client::add_and_conditions(params, conditions);
  return client.fetch_all_pages(table, params);
}

Json read_all(cloud_client::SupabaseClient& client, const std::string& table, const std::string& select,
              const std::string& and_group, const http::QueryParams& extra) {
  http::QueryParams params = {{"select", select}, {"and", and_group}, {"order", PAGE_ORDER}};
  // Extra parameters stand beside the `and` group, and PostgREST requires both to hold, so a
  // branch filter narrows the group and does not replace it.
  params.insert(params.end(), extra.begin(), extra.end());
  return client.fetch_all_pages(table, params, 1000, INT_MAX);
}

// "not is true" keeps rows whose deleted flag is false or null. The store goes in as it stands,
// unquoted, so it must be a plain uuid. `more` of ",a.eq.1" gives
// "(store_uuid.eq.S,deleted.not.is.true,a.eq.1)"; without its leading comma the group would be
// malformed.
std::string live_group(const std::string& store, const std::string& more) {
  return "(store_uuid.eq." + store + ",deleted.not.is.true" + more + ")";
}

// The key a branch filter asks the cloud for: the typed one when it reads as a uuid; else the nil
// uuid, which names no branch, so that a filter naming nothing matches nothing rather than failing
// the read.
std::string branch_key(const std::string& branch) {
  return is_uuid_key(branch) ? branch : std::string("00000000-0000-0000-0000-000000000000");
}

http::QueryParams branch_param(const std::string& branch) {
  if (branch.empty()) return {};
  return {{"branch_uuid", "eq." + branch_key(branch)}};
}

Json store_rows(cloud_client::SupabaseClient& client, const std::string& table, const std::string& store) {
  return read_all(client, table, "*", live_group(store));
}

// The reference points into the row, or to a shared empty string, so the row must outlive it and
// stay unchanged. A row that is not an object also gives the empty string.
const std::string& text_ref(const Json& row, const char* key) {
  static const std::string none;
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get_ref<const std::string&>() : none;
}

std::string text_of_field(const Json& row, const char* key) { return text_ref(row, key); }

std::string day_text(dw::Date d) { return orm::format_date(d); }
std::string bound(dw::Date d) { return day_text(d) + "T00:00:00"; }

// With both texts empty the window runs from 30 days before today through today, which days()
// counts as 31. One empty text takes its default while the other is used as typed. If either fails
// to parse, both days stay at the default, so a window is never half typed and half default. The
// order of the two days is not checked, which is why previous() counts at least one day.
Period period_of(dw::Date today, std::string start_text, std::string end_text) {
  Period p{dw::add_days(today, -30), today, std::move(start_text), std::move(end_text)};
  if (p.start_text.empty()) p.start_text = day_text(p.start);
  if (p.end_text.empty()) p.end_text = day_text(p.end);
  const auto s = dw::parse_day(p.start_text), e = dw::parse_day(p.end_text);
  if (s && e) {
    p.start = *s;
    p.end = *e;
  } else {
    p.fallback = true;
  }
  return p;
}

// 120 values make three requests of 50, 50 and 20; no values make no request and give an empty
// list. Rows are ordered within a slice only, not across the result. A value repeated in two
// slices would bring its rows twice, so callers pass distinct values.
Json read_by_values(cloud_client::SupabaseClient& client, const std::string& table, const std::string& select,
                    const std::string& store, const std::string& column,
                    const std::vector<std::string>& values) {
  Json rows = Json::array();
  for (std::size_t at = 0; at < values.size(); at += ITEM_SLICE) {
    std::string condition = ",";
    condition.append(column).append(".in.(");
    // For 120 values the last slice starts at 100 and stops at min(120, 150) = 120. The finished
    // condition reads like ",sale_uuid.in.(a,b)", its leading comma being what live_group expects.
    for (std::size_t i = at; i < std::min(values.size(), at + ITEM_SLICE); ++i)
      condition.append(i == at ? "" : ",").append(cloud_client::postgrest_quote(values[i]));
    condition += ')';
    Json slice = read_all(client, table, select, live_group(store, condition));
    for (Json& row : slice) rows.push_back(std::move(row));
  }
  return rows;
}

Json sale_items_of(cloud_client::SupabaseClient& client, const std::string& store, const Json& sales) {
  std::vector<std::string> uuids;
  std::set<std::string> seen;
  for (const Json& s : sales) {
    std::string u = text_of_field(s, "uuid");
    // Each sale's uuid is kept once, in the order met. A repeat could fall into another slice and
    // double that sale's items in every sum made from them.
    if (!u.empty() && seen.insert(u).second) uuids.push_back(std::move(u));
  }
  return read_by_values(
      client, "sale_item",
      "uuid,last_updated,sale_uuid,product_uuid,quantity,unit_cost_price,unit_price,discount,line_total,"
      "branch_uuid",
      store, "sale_uuid", uuids);
}

namespace {

// An empty branch becomes null, for every branch; a typed text that is no uuid becomes the nil
// uuid and so selects no branch.
Json branch_or_null(const std::string& branch) { return branch.empty() ? Json() : Json(branch_key(branch)); }

}  // namespace

// p_to is the midnight after the period's last day, the same bound Period::group uses, so a sale
// late on the last day falls before it.
Json sales_summary(cloud_client::SupabaseClient& client, const std::string& store, const Period& period,
                   const std::string& branch, int top, bool newest_first) {
  return client.rpc("portal_sales_figures", {{"p_store_uuid", store},
                                             {"p_from", bound(period.start)},
                                             {"p_to", bound(dw::add_days(period.end, 1))},
                                             {"p_branch_uuid", branch_or_null(branch)},
                                             {"p_top", top},
                                             {"p_newest_first", newest_first}});
}

Json stock_summary(cloud_client::SupabaseClient& client, const std::string& store, int low_rows) {
  return client.rpc("portal_stock_figures", {{"p_store_uuid", store}, {"p_low_rows", low_rows}});
}

Json open_balances(cloud_client::SupabaseClient& client, const std::string& store) {
  return client.rpc("portal_open_balances", {{"p_store_uuid", store}});
}

// The bounds go as plain days here, not as midnights, but p_to is again the day after the last
// one.
Json finance_summary(cloud_client::SupabaseClient& client, const std::string& store, const Period& period,
                     const std::string& branch, bool by_month) {
  return client.rpc("portal_finance_figures", {{"p_store_uuid", store},
                                               {"p_from", day_text(period.start)},
                                               {"p_to", day_text(dw::add_days(period.end, 1))},
                                               {"p_branch_uuid", branch_or_null(branch)},
                                               {"p_by_month", by_month}});
}

// One request limited to `n` rows, not a paged read. Sales with the same sale_date are ordered by
// last_updated and uuid, so which of them make the cut does not vary between calls.
Json newest_sales(cloud_client::SupabaseClient& client, const std::string& store, const Period& period,
                  const std::string& branch, std::size_t n) {
  cloud_client::RequestOptions read;
  read.params = {{"select", "uuid,last_updated,sale_date,total,branch_uuid,payment_mode"},
                 {"and", period.group(store)},
                 {"order", "sale_date.desc,last_updated.asc,uuid.asc"},
                 {"limit", std::to_string(n)}};
  for (auto& condition : branch_param(branch)) read.params.push_back(std::move(condition));
  return client.make_request("GET", "sale", std::move(read));
}

}  // namespace kov::services::portal
