/*
 * Sums a store's money rows into figures and seeds the expense categories it starts with. Almost
 * every figure gets its store filter from store_condition; only the day-total branch of
 * sales_revenue writes its own. The equity figures combine three reads, namely equity transactions
 * grouped by type, sales_revenue with an open start and a sum of expenses, into one ordered object
 * that the two public equity functions finish with their own closing keys. Seeding looks for
 * missing categories before it opens a WriteTurn and looks again inside it, so an ordinary call
 * stays a plain read.
 */
#include "services/finance/figures.h"

#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "models/base.h"
#include "models/finance.h"
#include "models/logs.h"
#include "models/rule_text.h"
#include "services/transaction.h"

namespace kov::services::finance::figures {

namespace {

// SUM over no matching rows is NULL in SQL, not 0, so an empty period would otherwise have no
// number to read.
double sum_or_zero(const orm::Value& v) { return v.is_null() ? 0.0 : v.as_real(); }

orm::Date utc_today() { return orm::Date{std::chrono::floor<std::chrono::days>(models::utcnow())}; }

std::string as_of_heading(orm::Date day) {
  static constexpr const char* kMonths[] = {"January",   "February", "March",    "April",
                                            "May",       "June",     "July",     "August",
                                            "September", "October",  "November", "December"};
  char buf[64];
  // Months count from 1, hence the minus one: March is 3 and picks kMonths[2]. The date must be a
  // valid one, since the month indexes the array directly. The day is padded to two digits, so the
  // 5th prints as "05".
  std::snprintf(buf, sizeof buf, "As of %s %02u, %04d", kMonths[static_cast<unsigned>(day.month()) - 1],
                static_cast<unsigned>(day.day()), static_cast<int>(day.year()));
  return buf;
}

// The SHA-1 digest the name-based uuid is built from.
std::array<unsigned char, 20> sha1(std::string_view data) {
  std::array<unsigned char, 20> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha1(), nullptr);
  return out;
}

// The URL namespace of RFC 4122, the namespace of the default categories' uuids.
constexpr unsigned char kNamespace[16] = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                          0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

}  // namespace

// The text fits after WHERE or AND: "1 = 1" keeps the statement valid when every store counts, and
// the parentheses stop the OR from swallowing conditions joined to it. `param` and `column` are
// pasted into the SQL, so they must be names fixed in code; only the store's value is bound. The
// parameter name must not clash with another in the same statement.
StoreCondition store_condition(const StoreScope& store, const std::string& param, const std::string& column) {
  if (!store) return {"1 = 1", {}};
  return {"(" + column + " = :" + param + " OR " + column + " IS NULL)", {{param, *store}}};
}

OutstandingTotals outstanding_totals(orm::Session& session, const StoreScope& store) {
  const StoreCondition scope = store_condition(store, "totals_store");
  // Runs one SUM per call, so the two totals differ only in the type bound as :t and share the
  // same store filter.
  auto sum_of = [&](const char* type) {
    return sum_or_zero(session.query<models::FinancialInstrument>()
                           .where("type = :t AND status = 'Outstanding' AND deleted IS NOT 1", {{"t", type}})
                           .where(scope.sql, scope.params)
                           .scalar("SUM(outstanding_balance)"));
  };
  return {sum_of("Receivable"), sum_of("Debt")};
}

double expense_total(orm::Session& session, const StoreScope& store, orm::Date first, orm::Date last) {
  const StoreCondition scope = store_condition(store, "expense_store");
  // The bounds are passed as format_date text, year first and zero-padded, so their text order is
  // also their date order: "2025-03-05" sorts before "2025-03-10".
  return sum_or_zero(session.query<models::Expense>()
                         .where("deleted IS NOT 1 AND date >= :first AND date <= :last",
                                {{"first", orm::format_date(first)}, {"last", orm::format_date(last)}})
                         .where(scope.sql, scope.params)
                         .scalar("SUM(amount)"));
}

// Picks one of two routes to the sum: the ready day totals when both bounds fall on midnight or
// are open, otherwise a join of sales and their lines. The day totals cannot split a day, so a
// bound such as 14:30 has to go through the lines. In the join, SQLite keeps the tables of a CROSS
// JOIN in their written order, which is what makes the chosen order hold.
double sales_revenue(orm::Session& session, const StoreScope& store, std::optional<orm::Timestamp> from,
                     std::optional<orm::Timestamp> until, bool every_line) {
  // An open bound passes as well, since it cuts no day in two. 2025-03-05 00:00:00 equals its own
  // floor and passes; one second later does not.
  const auto midnight = [](const std::optional<orm::Timestamp>& t) {
    return !t || std::chrono::floor<std::chrono::days>(*t) == *t;
  };
  if (!every_line && midnight(from) && midnight(until)) {
    // Whole days: the day totals hold them. A sale without a date lies in no bounded window.
    std::string sql = "SELECT SUM(revenue) FROM sale_day_total WHERE ";
    orm::Params params;
    if (store) {
      // Here a row without a store is marked by store_set = 0, so the IS NULL test of
      // store_condition is replaced by this one with the same meaning.
      sql += "(store_set = 0 OR store_uuid = :sale_store)";
      params.emplace_back("sale_store", *store);
    } else {
      sql += "1 = 1";
    }
    const auto day = [](orm::Timestamp t) {
      return orm::format_date(orm::Date{std::chrono::floor<std::chrono::days>(t)});
    };
    if (from) {
      sql += " AND day >= :sale_from";
      params.emplace_back("sale_from", day(*from));
    }
    if (until) {
      // An empty day sorts before every date, so "day < :sale_until" alone would let undated sales
      // in. The lower bound needs no such test, because an empty day already fails it. With both
      // bounds open, undated sales are counted.
      sql += " AND day <> '' AND day < :sale_until";
      params.emplace_back("sale_until", day(*until));
    }
    // Pending changes of the session are written first, so that the statement below, which goes
    // straight to the table, does not miss them.
    session.flush();
    const orm::Rows rows = session.execute(sql, params);
    // An aggregate without GROUP BY answers one row even when nothing matches, and its value is
    // then NULL; both cases end as 0.0.
    return rows.empty() ? 0.0 : sum_or_zero(rows[0][0]);
  }
  const StoreCondition scope = store_condition(store, "sale_store", "s.store_uuid");
  // The order of the join is chosen here: the engine, knowing nothing of how many sales a store has,
  // would walk the store index with a look-up of each sale's far larger row. From a start day on, the
  // period's sales lead by their date and find their lines in the line index; with no start, every line
  // is read once from that index (a fraction of the table) and finds its sale by key.
  std::string sql =
      std::string("SELECT SUM(si.line_total) FROM ") +
      (from ? "sale s INDEXED BY ix_sale_sale_date CROSS JOIN sale_item si ON si.sale_uuid = s.uuid"
            : "sale_item si CROSS JOIN sale s ON s.uuid = si.sale_uuid") +
      " WHERE s.deleted IS NOT 1 AND si.deleted IS NOT 1 AND " + scope.sql;
  orm::Params params = scope.params;
  // The window includes `from` and excludes `until`, so adjoining periods never count a sale
  // twice. A NULL sale_date fails either comparison, which drops undated sales as soon as one
  // bound is set.
  if (from) {
    sql += " AND s.sale_date >= :sale_from";
    params.emplace_back("sale_from", orm::format_timestamp(*from));
  }
  if (until) {
    sql += " AND s.sale_date < :sale_until";
    params.emplace_back("sale_until", orm::format_timestamp(*until));
  }
  const orm::Rows rows = session.execute(sql, params);
  return rows.empty() ? 0.0 : sum_or_zero(rows[0][0]);
}

namespace {

// Buckets, profit and total, in the summary's key order; `last_key` closes it.
nlohmann::ordered_json equity_figures(orm::Session& session, const StoreScope& store, orm::Date as_of) {
  const std::string day = orm::format_date(as_of);
  const StoreCondition scope = store_condition(store, "equity_store");
  std::map<std::string, double> bucket;
  for (const orm::Row& row : session.query<models::OwnerEquityTransaction>()
                                 .where("deleted IS NOT 1 AND date <= :day", {{"day", day}})
                                 .where(scope.sql, scope.params)
                                 .group_by("transaction_type")
                                 .rows("transaction_type, SUM(amount) AS total")) {
    // Transactions without a type form a group of their own and belong to no figure. Types that
    // are not looked up below stay in the map without effect.
    if (row[0].is_null()) continue;
    // Only these sums are rounded here. Revenue and expenses enter the profit as they come, so
    // retained_earnings and total_equity can carry more than two decimals.
    bucket[row[0].as_text()] = models::rules::round2(sum_or_zero(row[1]));
  }
  // The upper bound of sales_revenue is exclusive, so the next midnight is passed to take in the
  // whole day: for 2025-03-05 it is 2025-03-06 00:00. Being a midnight, it also lets the day
  // totals answer.
  const double revenue = sales_revenue(session, store, std::nullopt,
                                       orm::Timestamp(std::chrono::sys_days(as_of) + std::chrono::days(1)));
  const StoreCondition expense_scope = store_condition(store, "expense_store");
  // Has no first day, unlike expense_total, because the profit runs from the earliest record; the
  // last day is included.
  const double expenses = sum_or_zero(session.query<models::Expense>()
                                          .where("deleted IS NOT 1 AND date <= :day", {{"day", day}})
                                          .where(expense_scope.sql, expense_scope.params)
                                          .scalar("SUM(amount)"));
  // A type with no transactions has no entry in the map and counts as 0.
  auto of = [&](const char* type) {
    auto it = bucket.find(type);
    return it == bucket.end() ? 0.0 : it->second;
  };
  const double initial = of("initial_capital"), added = of("additional_investment"),
               withdrawn = of("owner_withdrawal"), revalued = of("asset_revaluation"),
               adjusted = of("retained_earnings_adjustment");
  // With revenue 1000, expenses 400 and an adjustment of 50, retained is 650. Adding initial 5000,
  // added 500 and revalued 200 and taking off 300 withdrawn gives a total of 6050. Withdrawals are
  // subtracted, so they are expected as positive amounts.
  const double retained = revenue - expenses + adjusted;
  nlohmann::ordered_json out;
  out["initial_capital"] = initial;
  out["additional_investments"] = added;
  out["owner_withdrawals"] = withdrawn;
  out["asset_revaluations"] = revalued;
  out["retained_earnings"] = retained;
  // Already contained in retained_earnings and shown again for information; adding it to the total
  // would count it twice.
  out["retained_earnings_adj"] = adjusted;
  out["total_equity"] = initial + added + retained + revalued - withdrawn;
  return out;
}

}  // namespace

nlohmann::ordered_json calculate_owners_equity_as_of_date(orm::Session& session, const StoreScope& store,
                                                          orm::Date as_of) {
  nlohmann::ordered_json out = equity_figures(session, store, as_of);
  // Keys keep the order of insertion in an ordered_json, so these two close the object after the
  // shared figures.
  out["calculation_method"] = as_of_heading(as_of);
  out["as_of_date"] = orm::format_date(as_of);
  return out;
}

nlohmann::ordered_json calculate_owners_equity(orm::Session& session, const StoreScope& store,
                                               std::optional<orm::Date> today) {
  const orm::Date day = today.value_or(utc_today());
  nlohmann::ordered_json out = equity_figures(session, store, day);
  out["calculation_method"] = "Comprehensive Method";
  out["last_updated"] = orm::format_date(day);
  return out;
}

const std::vector<DefaultCategory>& default_expense_categories() {
  // Built once, on the first call, and alive until the program ends, so the returned reference
  // stays valid. The names feed default_category_uuid: a changed name gives a new uuid, and
  // seeding would then add it beside the old category.
  static const std::vector<DefaultCategory> kDefaults = {
      {"In-Shop Expenses", "Daily operational expenses within the business premises", "primary"},
      {"Bills & Utilities", "Electricity, water, internet, phone, and other utility bills", "success"},
      {"Salary & Wages", "Employee salaries, wages, and compensation", "warning"},
      {"Rent & Property", "Office rent, property maintenance, and related costs", "info"},
      {"Purchases Related", "Inventory purchases, stock, and procurement costs", "danger"},
      {"Marketing & Advertising", "Promotional activities, advertising, and marketing campaigns",
       "secondary"},
      {"Transportation", "Fuel, vehicle maintenance, and transportation costs", "dark"},
      {"Professional Services", "Legal, accounting, consulting, and professional fees", "light"},
  };
  return kDefaults;
}

std::string default_category_uuid(const std::string& store_uuid, std::string_view name) {
  // The hashed text is the 16 raw namespace bytes, the store's uuid, "|" and the name. The same
  // input gives the same uuid on any machine, so a change to the order, the separator or the bytes
  // would part new rows from those already seeded.
  std::string data(reinterpret_cast<const char*>(kNamespace), sizeof kNamespace);
  data += store_uuid;
  data += '|';
  data += name;
  auto digest = sha1(data);
  // Puts the version, 5, in the upper half of byte 6 and keeps the lower half: 0x3c becomes 0x5c.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x50);
  // Sets the top two bits of byte 8 to 10, the RFC 4122 variant, and keeps the other six: 0xff
  // becomes 0xbf.
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Only the first 16 of the 20 digest bytes are used. Hyphens before bytes 4, 6, 8 and 10 give
  // the usual 8-4-4-4-12 grouping, 36 characters in all.
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

int create_default_expense_categories(orm::Session& session, const std::string& store_uuid,
                                      const std::optional<std::string>& user_uuid) {
  // Another store's default of the same name cannot share the uuid; a row already under this uuid
  // means the name was changed elsewhere, and it stays as it is.
  const auto missing = [&](const DefaultCategory& d) {
    return session.query<models::ExpenseCategory>().filter_by("name", orm::Value(d.name)).count() == 0 &&
           !session.get<models::ExpenseCategory>(orm::Value(default_category_uuid(store_uuid, d.name)));
  };
  const auto& defaults = default_expense_categories();
  // Most pages find every default there: only a missing one takes the write lock.
  if (std::none_of(std::begin(defaults), std::end(defaults), missing)) return 0;
  WriteTurn turn(session);
  int added = 0;
  for (const DefaultCategory& d : defaults) {
    // Asked again under the write turn, because another writer may have added the category since
    // the first look.
    if (!missing(d)) continue;
    auto category = std::make_shared<models::ExpenseCategory>();
    category->uuid = default_category_uuid(store_uuid, d.name);
    category->name = d.name;
    category->description = d.description;
    category->color = d.color;
    category->store_uuid = store_uuid;
    // The log line and the category go into the same commit, so neither is stored without the
    // other.
    auto log = std::make_shared<models::Log>();
    log->message = std::string("Expense category ") + d.name + " created by " + user_uuid.value_or("system");
    session.add(log);
    session.add(category);
    ++added;
  }
  try {
    turn.commit();
  } catch (const std::exception& e) {
    models::rules::app_log()->error("Error creating default categories: {}", e.what());
    // `added` was counted before the commit, so it must not be returned when the commit fails.
    return 0;
  }
  return added;
}

}  // namespace kov::services::finance::figures
