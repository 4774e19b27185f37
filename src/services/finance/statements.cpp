#include "services/finance/statements.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "models/stock_sales.h"
#include "models/stock_totals.h"
#include "services/finance/figures.h"
#include "services/sales/stats.h"

namespace kov::services::finance::statements {
namespace {

namespace fd = finance::dashboard;
namespace stats = sales::stats;
using std::chrono::sys_days;

double real(const orm::Value& v) { return v.is_null() ? 0.0 : v.as_real(); }
std::string text_or(const orm::Value& v, const std::string& fallback = "") {
  return v.is_null() ? fallback : v.as_text();
}
Json text_or_null(const orm::Value& v) { return v.is_null() ? Json(nullptr) : Json(v.as_text()); }

// Rows of the store, and local rows that carry no store.
std::string store_scope(const std::string& column) {
  return "(" + column + " IS NULL OR " + column + " = :fs_store)";
}
orm::Params with_store(const Scope& scope, orm::Params params = {}) {
  params.emplace_back("fs_store", scope.store_uuid ? orm::Value(*scope.store_uuid) : orm::Value());
  return params;
}

// A debt owed to a supplier or a lender: one that no sale made and that no customer holds as credit.
constexpr const char* CREDITOR_DEBT =
    "(related_sale_uuid IS NULL OR related_sale_uuid = '') AND (customer_uuid IS NULL OR customer_uuid = '')";

double sum(orm::Session& session, const std::string& sql, const orm::Params& params) {
  return real(session.execute(sql, params).at(0)[0]);
}

// Products' keys found by the text a statement steps over, without a copy per row.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
};
using ByProduct = std::unordered_map<std::string, double, KeyHash, std::equal_to<>>;

void add_to(ByProduct& since, std::string_view product, double quantity) {
  auto found = since.find(product);
  if (found == since.end()) found = since.emplace(std::string(product), 0.0).first;
  found->second += quantity;
}

bool has_index(orm::Session& session, const char* name) {
  return !session.execute("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = :n", {{"n", name}})
              .empty();
}

// Steps `statement` (its first column the text a row is ordered by, then the product and a quantity)
// while that text starts with `within`, adding each row to `since`.
void add_rows_within(orm::Statement& statement, std::string_view within, ByProduct& since) {
  while (statement.step()) {
    if (statement.column_is_null(1) || statement.column_is_null(2)) continue;
    if (statement.column_text(0).substr(0, within.size()) != within) break;
    add_to(since, statement.column_text(1), statement.column_real(2));
  }
}

// Every live movement stamped at or after `end` (a stored UTC time stamp), summed by product as the
// statement steps: grouped by the database, a year of them would first be sorted by product. Read from
// the index by time where the database has it: a recent day has few, and an older one reads only the
// index's narrow entries.
void moved_since_one_by_one(orm::Session& session, const std::string& end, bool by_time, ByProduct& since) {
  orm::Statement moved(session.connection().raw(),
                       std::string("SELECT product_uuid, quantity FROM stock_movement ") +
                           (by_time ? "INDEXED BY read_stock_movement_created" : "NOT INDEXED") +
                           " WHERE deleted IS NOT 1 AND created_at >= :fs_end");
  moved.bind({{"fs_end", end}});
  while (moved.step()) {
    if (moved.column_is_null(0) || moved.column_is_null(1)) continue;
    add_to(since, moved.column_text(0), moved.column_real(1));
  }
}

// Every live movement stamped at or after `end`, from the kept monthly sums and what they do not hold.
// Stamps compare as text, so a stamp is at or after `end` exactly when its month comes after the end's,
// or is the end's and the whole stamp is not before it. The months after are, per product, the running
// sum of the rows' latest month less that of the end's month: the rows of two months, each one range of
// the sums' index in product order (no row for a product before its first month: 0; none at all for a
// month after the latest: the latest's). The end's own month's movements come from the index by time:
// in the month's first half, the movements before the end, taken away from the sums after the month
// before; else the movements at or after it, in stamp order, so the read stops at the first one of a
// later month. The mark's rowid, which that index carries, keeps the tail (the movements not yet in
// the sums) out of it; the tail is read on its own by rowid (`+`: not through the index by time, which
// would walk every movement since the end to find it), and the pending rows, movements edited or
// removed since the last fold and ones the rows do not keep, by their month.
void moved_since_with_sums(orm::Session& session, const std::string& end, bool by_time,
                           const models::stock_totals::Mark& mark, ByProduct& since) {
  namespace st = models::stock_totals;
  sqlite3* db = session.connection().raw();
  const std::string month = end.substr(0, 7);
  // In the month's first half the sums are read up to the month before (the rows hold calendar months
  // only, so through the month before is through every month before the end's).
  const bool first_half = by_time && st::calendar_month(month) && end.substr(0, 10) <= month + "-15";
  std::string from_month = month;
  if (first_half) {
    int year = std::stoi(month.substr(0, 4)), before = std::stoi(month.substr(5, 2)) - 1;
    if (before == 0) {
      before = 12;
      --year;
    }
    char out[32];
    std::snprintf(out, sizeof out, "%04d-%02d", year, before);
    from_month = out;
  }
  if (mark.latest && from_month < *mark.latest) {
    orm::Statement rows(db, std::string("SELECT product_uuid, through FROM ") + st::MONTH_TABLE +
                                " INDEXED BY " + st::MONTH_INDEX + " WHERE period = :fs_month");
    rows.bind({{"fs_month", *mark.latest}});
    while (rows.step()) add_to(since, rows.column_text(0), rows.column_real(1));
    rows.reset();
    rows.bind({{"fs_month", from_month}});
    while (rows.step()) add_to(since, rows.column_text(0), -rows.column_real(1));
  }
  {
    orm::Statement pending(db,
                           std::string("SELECT product_uuid, period, quantity FROM ") + st::PENDING_TABLE);
    while (pending.step())
      if (first_half ? pending.column_text(1) >= std::string_view(month)
                     : pending.column_text(1) > std::string_view(month))
        add_to(since, pending.column_text(0), pending.column_real(2));
  }
  if (first_half) {
    orm::Statement in_month(db,
                            "SELECT created_at, product_uuid, quantity FROM stock_movement INDEXED BY "
                            "read_stock_movement_created WHERE deleted IS NOT 1 AND created_at >= :fs_month "
                            "AND created_at < :fs_end AND rowid <= :fs_mark");
    in_month.bind({{"fs_month", month}, {"fs_end", end}, {"fs_mark", mark.covered}});
    while (in_month.step()) {
      if (in_month.column_is_null(1) || in_month.column_is_null(2)) continue;
      add_to(since, in_month.column_text(1), -in_month.column_real(2));
    }
  } else {
    orm::Statement in_month(
        db,
        std::string("SELECT created_at, product_uuid, quantity FROM stock_movement ") +
            (by_time ? "INDEXED BY read_stock_movement_created" : "NOT INDEXED") +
            " WHERE deleted IS NOT 1 AND created_at >= :fs_end AND typeof(created_at) = 'text' AND rowid <= "
            ":fs_mark" +
            (by_time ? " ORDER BY created_at" : " AND substr(created_at, 1, 7) = :fs_month"));
    in_month.bind(by_time ? orm::Params{{"fs_end", end}, {"fs_mark", mark.covered}}
                          : orm::Params{{"fs_end", end}, {"fs_mark", mark.covered}, {"fs_month", month}});
    add_rows_within(in_month, month, since);
  }
  orm::Statement tail(
      db,
      "SELECT created_at, product_uuid, quantity FROM stock_movement WHERE rowid > :fs_mark AND "
      "deleted IS NOT 1 AND typeof(created_at) = 'text' AND +created_at >= :fs_end");
  tail.bind({{"fs_mark", mark.covered}, {"fs_end", end}});
  add_rows_within(tail, "", since);
}

// The value of the stock the products held at `end` (a stored UTC time stamp): each product's stock now
// less its live movements since, at its cost price of today. The movements since come from the kept
// monthly sums as `how` asks, unless the sums are not there or do not fit the ledger. The products come in
// the order of the narrow stock index, as a grouped read of them would, and a product whose stock or cost is
// null adds nothing, as in a sum of the database.
double stock_value_at(orm::Session& session, const Scope& scope, const std::string& end, StockRead how) {
  session.flush();
  // Asked through the session, which opens its read transaction first: the mark, the sums and the
  // movements are then read from one snapshot, whatever a fold commits meanwhile.
  const bool by_time = has_index(session, "read_stock_movement_created");
  ByProduct since;
  std::optional<models::stock_totals::Mark> mark =
      how == StockRead::one_by_one ? std::nullopt : models::stock_totals::mark(session.connection());
  // The sums cost a step for each product's row of two months, and the movements of up to half a month;
  // the movements since cost one step each. They are read only when the movements since outnumber
  // twice the products the rows hold. Both counts are estimated in a step down an index: the
  // movements' rowids since the end, which a till's ledger takes in about the order of their stamps,
  // and the rows of the latest month.
  if (mark && how == StockRead::cheaper) {
    const auto count = [&session](const std::string& sql, const orm::Params& params = {}) {
      const orm::Rows rows = session.execute(sql, params);
      return rows.empty() || rows[0][0].is_null() ? std::int64_t{0} : rows[0][0].as_integer();
    };
    const std::int64_t first_since = by_time ? count(
                                                   "SELECT rowid FROM stock_movement INDEXED BY "
                                                   "read_stock_movement_created WHERE created_at >= "
                                                   ":fs_end ORDER BY created_at LIMIT 1",
                                                   {{"fs_end", end}})
                                             : 0;
    const std::int64_t since_estimate =
        first_since == 0 ? 0 : count("SELECT MAX(rowid) FROM stock_movement") - first_since;
    const std::int64_t products =
        mark->latest ? count(std::string("SELECT COUNT(*) FROM ") + models::stock_totals::MONTH_TABLE +
                                 " WHERE period = :fs_month",
                             {{"fs_month", *mark->latest}})
                     : 0;
    if (by_time && since_estimate <= 2 * products) mark.reset();
  }
  if (mark)
    moved_since_with_sums(session, end, by_time, *mark, since);
  else
    moved_since_one_by_one(session, end, by_time, since);
  double value = 0;
  // Not through the store index (`+`): the stock index carries the columns read here in far narrower
  // entries than the products' rows.
  orm::Statement products(session.connection().raw(),
                          "SELECT p.uuid, p.stock, p.cost_price FROM product p WHERE p.deleted IS NOT 1 AND "
                          "(+p.store_uuid IS NULL OR +p.store_uuid = :fs_store)");
  products.bind(with_store(scope));
  while (products.step()) {
    if (products.column_is_null(1) || products.column_is_null(2)) continue;
    const auto found = since.find(products.column_text(0));
    value +=
        (products.column_real(1) - (found == since.end() ? 0.0 : found->second)) * products.column_real(2);
  }
  return value;
}

// Missing stock is stamped in UTC; a shop's day runs from its own midnight.
std::vector<std::shared_ptr<models::MissingStock>> missing_records(orm::Session& session, const Scope& scope,
                                                                   const fd::DayWindow& w) {
  return session.query<models::MissingStock>()
      .where("deleted IS NOT 1 AND " + store_scope("store_uuid") +
                 " AND created_at >= :fs_from AND created_at < :fs_to",
             with_store(scope, {{"fs_from", fd::utc_bound(w.first, scope.shop_offset)},
                                {"fs_to", fd::utc_bound(w.after, scope.shop_offset)}}))
      .all();
}

std::string month_label(Date first) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char out[16];
  std::snprintf(out, sizeof out, "%s %04d", kMonths[static_cast<unsigned>(first.month()) - 1],
                static_cast<int>(first.year()));
  return out;
}

}  // namespace

ProfitLoss profit_loss(orm::Session& session, const Scope& scope, Date first, Date last,
                       fd::SalesBook::Source source) {
  ProfitLoss p;
  p.start_date = first;
  p.end_date = last;
  // A reversed period holds no day; it reads as an empty one rather than a negative one.
  const fd::DayWindow w{first, sys_days(last) < sys_days(first) ? first : fd::add_days(last, 1)};
  const fd::SalesBook book(session, scope, {w}, source);
  const fd::Takings takings = book.takings(w);
  p.total_revenue = takings.revenue;
  p.total_cogs = takings.cogs;
  p.gross_profit = takings.gross_profit();

  const orm::Params days = with_store(scope, {{"fs_from", orm::format_date(w.first)},
                                              {"fs_to", orm::format_date(w.after)},
                                              {"fs_none", "Uncategorized"}});
  for (const auto& row : session.execute(
           "SELECT COALESCE(c.name, :fs_none), SUM(e.amount), MIN(e.rowid) FROM expense e LEFT JOIN "
           "expense_category c ON c.uuid = e.category_uuid WHERE e.deleted IS NOT 1 AND " +
               store_scope("e.store_uuid") +
               " AND e.date >= :fs_from AND e.date < :fs_to GROUP BY 1 ORDER BY 3",
           days)) {
    const double amount = real(row[1]);
    p.expenses_by_category[text_or(row[0])] = amount;
    p.total_expenses += amount;
  }

  const stats::MissingImpact missing =
      stats::calculate_missing_inventory_impact(missing_records(session, scope, w));
  p.total_missing_cost = missing.total_missing_cost;
  p.unresolved_loss = missing.total_unresolved_loss;
  p.lost_value = missing.total_lost_value;
  p.net_profit = p.gross_profit - p.total_expenses - (p.unresolved_loss + p.lost_value);
  return p;
}

Shrinkage shrinkage_analysis(orm::Session& session, const Scope& scope, const fd::Period& period) {
  Shrinkage s;
  s.period = period;
  const fd::DayWindow w = period.window();
  s.missing_impact = stats::calculate_missing_inventory_impact(missing_records(session, scope, w)).to_json();

  using models::MissingStatus;
  const models::StateCondition lost = models::states_condition(
      "m.status", std::array{MissingStatus::resolve_lost, MissingStatus::writeoff, MissingStatus::missing},
      "loss_st");
  orm::Params loss_params = {{"fs_from", fd::utc_bound(w.first, scope.shop_offset)},
                             {"fs_to", fd::utc_bound(w.after, scope.shop_offset)}};
  loss_params.insert(loss_params.end(), lost.params.begin(), lost.params.end());
  for (const auto& row : session.execute(
           "SELECT p.name, p.sku, SUM(m.total_cost_value) AS total_loss, COUNT(m.uuid) AS loss_count "
           "FROM product p JOIN missing_stock m ON p.uuid = m.product_uuid WHERE m.deleted IS NOT 1 AND " +
               store_scope("m.store_uuid") + " AND m.created_at >= :fs_from AND m.created_at < :fs_to AND " +
               lost.sql + " GROUP BY p.uuid, p.name, p.sku ORDER BY total_loss DESC, p.name LIMIT 10",
           with_store(scope, loss_params)))
    s.top_products.push_back({{"name", text_or(row[0], "Unknown")},
                              {"sku", text_or(row[1], "N/A")},
                              {"total_loss", real(row[2])},
                              {"loss_count", row[3].as_integer()}});

  const auto current = std::chrono::year_month{period.today.year(), period.today.month()};
  for (int i = 11; i >= 0; --i) {
    const auto ym = current - std::chrono::months(i);
    const Date first{ym / std::chrono::day{1}};
    const Date after{(ym + std::chrono::months(1)) / std::chrono::day{1}};
    const auto m = stats::calculate_missing_inventory_impact(missing_records(session, scope, {first, after}));
    s.monthly_shrinkage.push_back({{"month", month_label(first)},
                                   {"lost_value", m.total_lost_value},
                                   {"unresolved_loss", m.total_unresolved_loss},
                                   {"total_loss", m.total_missing_cost}});
  }
  return s;
}

BalanceSheet balance_sheet(orm::Session& session, const Scope& scope, Date as_of,
                           fd::SalesBook::Source source) {
  BalanceSheet b;
  b.as_of = as_of;
  const Date after = fd::add_days(as_of, 1);
  const std::string day = orm::format_date(as_of);
  const orm::Params dated = with_store(scope, {{"fs_day", day}});

  // Sale dates keep the shop's wall clock; the day ends at its own midnight, which is where the day
  // totals end their days too.
  if (source == fd::SalesBook::Source::day_totals) {
    session.flush();
    b.sales_received = sum(session,
                           "SELECT SUM(received) FROM sale_day_total WHERE (store_set = 0 OR store_uuid = "
                           ":fs_store) AND day <> '' AND day < :fs_end_day",
                           with_store(scope, {{"fs_end_day", orm::format_date(after)}}));
  } else {
    // The sum reads most of the table, which a plain scan does far faster than a walk of the store
    // index with a look-up per sale.
    b.sales_received = sum(
        session,
        "SELECT SUM(amount_paid - COALESCE(applied_credit, 0)) FROM sale NOT INDEXED WHERE deleted IS NOT 1 "
        "AND " +
            store_scope("store_uuid") + " AND sale_date < :fs_end AND amount_paid IS NOT NULL",
        with_store(scope, {{"fs_end", fd::wall_bound(after)}}));
  }
  b.expenses_paid = sum(session,
                        "SELECT SUM(amount) FROM expense WHERE deleted IS NOT 1 AND " +
                            store_scope("store_uuid") + " AND date <= :fs_day",
                        dated);
  b.asset_purchases = sum(session,
                          "SELECT SUM(purchase_price) FROM asset WHERE deleted IS NOT 1 AND " +
                              store_scope("store_uuid") + " AND purchase_date <= :fs_day",
                          dated);
  const std::string equity = "SELECT SUM(amount) FROM owner_equity_transaction WHERE deleted IS NOT 1 AND " +
                             store_scope("store_uuid") + " AND date <= :fs_day AND transaction_type IN ";
  b.equity_investments = sum(session, equity + "('initial_capital', 'additional_investment')", dated);
  b.equity_withdrawals = sum(session, equity + "('owner_withdrawal')", dated);
  // The stock each product held at the end of the day: its stock now less the ledger's movements
  // since (movements are stamped in UTC), valued at its cost price of today. Counting back from the
  // stock rather than up from the first movement keeps products whose opening stock has no movement
  // (older rows, test seeds) at their true quantity.
  b.inventory_value = stock_value_at(
      session, scope, fd::utc_bound(after, scope.shop_offset),
      source == fd::SalesBook::Source::every_line ? StockRead::one_by_one : StockRead::cheaper);
  // A customer's debts are store credit: the overpayment that made one is in the sales' takings already.
  b.owed_to_creditors =
      sum(session,
          "SELECT SUM(outstanding_balance) FROM financial_instrument WHERE deleted IS NOT 1 "
          "AND " +
              store_scope("store_uuid") + " AND type = 'Debt' AND start_date <= :fs_day AND " + CREDITOR_DEBT,
          dated);
  b.cash_on_hand = b.sales_received + b.equity_investments + b.owed_to_creditors - b.expenses_paid -
                   b.asset_purchases - b.inventory_value - b.equity_withdrawals;
  b.receivables =
      sum(session,
          "SELECT SUM(outstanding_balance) FROM financial_instrument WHERE deleted IS NOT 1 AND " +
              store_scope("store_uuid") +
              " AND type = 'Receivable' AND status = 'Outstanding' AND start_date <= :fs_day",
          dated);
  b.total_current_assets = b.cash_on_hand + b.inventory_value + b.receivables;

  for (const auto& row : session.execute("SELECT uuid, name, category, purchase_date, purchase_price, "
                                         "current_value, status FROM asset WHERE "
                                         "deleted IS NOT 1 AND " +
                                             store_scope("store_uuid") +
                                             " AND purchase_date <= :fs_day ORDER BY purchase_date, rowid",
                                         dated)) {
    const double value = real(row[5]);
    b.total_fixed_assets += value;
    b.fixed_assets.push_back({{"uuid", text_or(row[0])},
                              {"name", text_or(row[1])},
                              {"category", text_or_null(row[2])},
                              {"purchase_date", text_or_null(row[3])},
                              {"purchase_price", real(row[4])},
                              {"current_value", row[5].is_null() ? Json(nullptr) : Json(value)},
                              {"status", text_or(row[6])}});
  }
  b.total_assets = b.total_current_assets + b.total_fixed_assets;

  for (const auto& row :
       session.execute("SELECT uuid, lender_or_debtor_name, start_date, due_date, amount, "
                       "outstanding_balance, status FROM "
                       "financial_instrument WHERE deleted IS NOT 1 AND " +
                           store_scope("store_uuid") +
                           " AND type = 'Debt' AND start_date <= :fs_day ORDER BY start_date, rowid",
                       dated)) {
    const double balance = real(row[5]);
    b.total_liabilities += balance;
    b.debts.push_back({{"uuid", text_or(row[0])},
                       {"lender_or_debtor_name", text_or_null(row[1])},
                       {"start_date", text_or_null(row[2])},
                       {"due_date", text_or_null(row[3])},
                       {"amount", real(row[4])},
                       {"outstanding_balance", balance},
                       {"status", text_or(row[6])}});
  }

  b.owners_equity = finance::figures::calculate_owners_equity_as_of_date(session, scope.store_uuid, as_of);
  const auto total = b.owners_equity.find("total_equity");
  b.total_equity = total != b.owners_equity.end() && total->is_number() ? total->get<double>() : 0.0;
  b.total_equity_and_liabilities = b.total_liabilities + b.total_equity;
  return b;
}

double stock_value_as_of(orm::Session& session, const Scope& scope, Date as_of, StockRead how) {
  return stock_value_at(session, scope, fd::utc_bound(fd::add_days(as_of, 1), scope.shop_offset), how);
}

}  // namespace kov::services::finance::statements
