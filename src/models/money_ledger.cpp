#include "models/money_ledger.h"

#include <sqlcipher/sqlite3.h>

#include <cmath>
#include <cstdio>
#include <set>
#include <unordered_map>

#include "models/stock_sales.h"
#include "models/sync_record.h"
#include "models/tenancy.h"
#include "platform/crypto/crypto.h"
#include "platform/orm/key_slices.h"

namespace kov::models::money {
namespace {

constexpr const char* kDueTable = "money_copies_due";
// What counts as settled: a sale's figures to the cent, a supplier purchase's to a tenth of one.
constexpr double kSaleTolerance = SALE_MONEY_TOLERANCE;
constexpr double kPurchaseTolerance = 0.001;
// The statements below round their sums as rounded_money does.
static_assert(MONEY_DECIMALS == 6, "the ledger's statements round money with ROUND(..., 6)");
// Below this an entry would change no figure.
constexpr double kNoAmount = 1e-9;

bool has_table(orm::Connection& c, const char* name) {
  return sqlite3_table_column_metadata(c.raw(), "main", name, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr) == SQLITE_OK;
}

// The kinds a sale's own balance is the sum of, as an SQL list.
const char* const kSaleKindsSql = "('sale', 'overpayment', 'reversal', 'opening')";

// A change of any column named is a change of the copies' parts (`IS NOT` also sees a null).
std::string changed(std::initializer_list<const char*> columns) {
  std::string out;
  for (const char* c : columns) out += std::string(out.empty() ? "" : " OR ") + "OLD." + c + " IS NOT NEW." + c;
  return out;
}

std::string due(const std::string& kind, const std::string& key_sql, const std::string& when = "") {
  return std::string("INSERT OR IGNORE INTO ") + kDueTable + " (kind, uuid) SELECT '" + kind + "', " + key_sql +
         " WHERE " + key_sql + " IS NOT NULL" + (when.empty() ? "" : " AND (" + when + ")") + ";\n";
}

struct Trigger {
  const char* table;
  std::string name, sql;
};

std::vector<Trigger> triggers() {
  return {
      {"instrument_ledger_entry", "money_due_entry_insert",
       "AFTER INSERT ON instrument_ledger_entry BEGIN\n" + due("instrument", "NEW.instrument_uuid") + "END"},
      {"instrument_ledger_entry", "money_due_entry_update",
       "AFTER UPDATE OF instrument_uuid, amount, deleted, transaction_type ON instrument_ledger_entry WHEN " +
           changed({"instrument_uuid", "amount", "deleted", "transaction_type"}) + " BEGIN\n" +
           due("instrument", "OLD.instrument_uuid") + due("instrument", "NEW.instrument_uuid") + "END"},
      {"instrument_ledger_entry", "money_due_entry_delete",
       "AFTER DELETE ON instrument_ledger_entry BEGIN\n" + due("instrument", "OLD.instrument_uuid") + "END"},
      {"financial_instrument", "money_due_instrument_insert",
       "AFTER INSERT ON financial_instrument BEGIN\n" + due("instrument", "NEW.uuid") + "END"},
      {"financial_instrument", "money_due_instrument_update",
       "AFTER UPDATE OF outstanding_balance, status, deleted, customer_uuid, type, related_sale_uuid ON "
       "financial_instrument WHEN " +
           changed({"outstanding_balance", "status", "deleted", "customer_uuid", "type", "related_sale_uuid"}) +
           " BEGIN\n" + due("instrument", "NEW.uuid") +
           due("customer", "OLD.customer_uuid", "OLD.customer_uuid IS NOT NEW.customer_uuid") +
           due("sale", "OLD.related_sale_uuid", "OLD.related_sale_uuid IS NOT NEW.related_sale_uuid") + "END"},
      {"sale", "money_due_sale_update",
       "AFTER UPDATE OF total, amount_paid, balance ON sale WHEN " + changed({"total", "amount_paid", "balance"}) +
           " BEGIN\n" + due("sale", "NEW.uuid") + "END"},
      {"purchase_expense", "money_due_purchase_update",
       "AFTER UPDATE OF total_amount, amount_paid, balance, payment_status, financial_instrument_uuid ON "
       "purchase_expense WHEN " +
           changed({"total_amount", "amount_paid", "balance", "payment_status", "financial_instrument_uuid"}) +
           " BEGIN\n" + due("purchase", "NEW.uuid") + "END"},
      {"customer", "money_due_customer_update",
       "AFTER UPDATE OF current_credit_balance ON customer WHEN " + changed({"current_credit_balance"}) +
           " BEGIN\n" + due("customer", "NEW.uuid") + "END"},
  };
}

bool installed(orm::Connection& c) { return has_table(c, kDueTable); }

bool money_tables(orm::Connection& c) {
  for (const char* t : {"instrument_ledger_entry", "financial_instrument", "sale", "purchase_expense", "customer"})
    if (!has_table(c, t)) return false;
  return true;
}

void add_due(orm::Session& session, const char* kind, const std::vector<std::string>& keys) {
  for (const auto& key : keys)
    if (!key.empty())
      session.execute(std::string("INSERT OR IGNORE INTO ") + kDueTable + " (kind, uuid) VALUES (:k, :u)",
                      {{"k", kind}, {"u", key}});
}

// A live entry, in the statements below.
constexpr const char* kLiveEntry = "e.deleted IS NOT 1";

// The FROM and WHERE of the live entries a sale's own rules recorded on its instruments, and of those on
// a purchase's supplier debt (`sale`, `instrument`: an SQL expression of the key).
std::string sale_entries_of(const std::string& sale) {
  return " FROM financial_instrument fi JOIN instrument_ledger_entry e ON e.instrument_uuid = fi.uuid WHERE "
         "fi.related_sale_uuid = " +
         sale + " AND fi.type IN ('Receivable', 'Debt') AND " + kLiveEntry + " AND e.transaction_type IN " +
         kSaleKindsSql;
}
std::string debt_entries_of(const std::string& instrument) {
  return " FROM financial_instrument fi JOIN instrument_ledger_entry e ON e.instrument_uuid = fi.uuid WHERE fi.uuid = " +
         instrument + " AND fi.deleted IS NOT 1 AND " + kLiveEntry;
}

void expand(orm::Session& s) {
  const std::string in_due = std::string("(SELECT uuid FROM ") + kDueTable + " WHERE kind = ";
  s.execute(std::string("INSERT OR IGNORE INTO ") + kDueTable +
            " (kind, uuid) SELECT 'sale', related_sale_uuid FROM financial_instrument WHERE uuid IN " + in_due +
            "'instrument') AND related_sale_uuid IS NOT NULL");
  s.execute(std::string("INSERT OR IGNORE INTO ") + kDueTable +
            " (kind, uuid) SELECT 'customer', customer_uuid FROM financial_instrument WHERE uuid IN " + in_due +
            "'instrument') AND customer_uuid IS NOT NULL");
  s.execute(std::string("INSERT OR IGNORE INTO ") + kDueTable +
            " (kind, uuid) SELECT 'purchase', uuid FROM purchase_expense WHERE financial_instrument_uuid IN " +
            in_due + "'instrument')");
}

// The copies themselves. An instrument without any entry (one an earlier version keeps up to date)
// keeps the figure it holds; so do a sale or a purchase whose instruments have none.
void work_out(orm::Session& s) {
  const std::string due_of = std::string("(SELECT uuid FROM ") + kDueTable + " WHERE kind = ";
  const std::string sum = "(SELECT ROUND(TOTAL(e.amount), 6) FROM instrument_ledger_entry e "
                          "WHERE e.instrument_uuid = financial_instrument.uuid AND " +
                          std::string(kLiveEntry) + ")";
  const std::string has_entries =
      "EXISTS (SELECT 1 FROM instrument_ledger_entry e WHERE e.instrument_uuid = financial_instrument.uuid)";
  // A ledger of its opening alone says nothing new: the state and the sale's or purchase's figures
  // it was opened from stay as they were kept.
  const std::string has_events =
      "EXISTS (SELECT 1 FROM instrument_ledger_entry e WHERE e.instrument_uuid = financial_instrument.uuid AND "
      "e.transaction_type NOT IN ('opening', 'opening_other'))";
  s.execute("UPDATE financial_instrument SET outstanding_balance = " + sum + " WHERE uuid IN " + due_of +
            "'instrument') AND " + has_entries + " AND outstanding_balance IS NOT " + sum);

  // The money states follow the sum; any other state is a person's and stays.
  const std::string purchase_debt =
      "EXISTS (SELECT 1 FROM purchase_expense p WHERE p.financial_instrument_uuid = financial_instrument.uuid)";
  const std::string tolerance = "(CASE WHEN " + purchase_debt + " THEN " + std::to_string(kPurchaseTolerance) +
                                " ELSE " + std::to_string(kSaleTolerance) + " END)";
  const std::string state =
      "(CASE WHEN ABS(outstanding_balance) > " + tolerance +
      " THEN 'Outstanding' WHEN status IN ('Paid Off', 'Settled', 'Reversed') THEN status "
      "WHEN type = 'Receivable' OR " +
      purchase_debt + " THEN 'Paid Off' ELSE 'Settled' END)";
  s.execute("UPDATE financial_instrument SET status = " + state + " WHERE uuid IN " + due_of + "'instrument') AND " +
            has_events + " AND status IN ('Outstanding', 'Paid Off', 'Settled', 'Reversed') AND status IS NOT " +
            state);

  // A sale's balance: what its own rules recorded on its receivable less what they recorded on its debt.
  const std::string sale_entries = sale_entries_of("sale.uuid");
  const std::string owed =
      "(SELECT ROUND(TOTAL(CASE WHEN fi.type = 'Debt' THEN -e.amount ELSE e.amount END), 6)" + sale_entries + ")";
  const std::string paid = "ROUND(IFNULL(total, 0) - " + owed + ", 6)";
  s.execute("UPDATE sale SET balance = " + owed + ", amount_paid = " + paid + " WHERE uuid IN " + due_of +
            "'sale') AND EXISTS (SELECT 1" + sale_entries + " AND e.transaction_type <> 'opening') AND (balance IS NOT " + owed +
            " OR amount_paid IS NOT " + paid + ")");

  // A purchase's balance: its supplier debt's sum, to the cent; paid once nothing is owed (or the two
  // tills together paid more than was owed, which the balance then shows).
  const std::string tol = std::to_string(kPurchaseTolerance);
  const std::string debt_entries = debt_entries_of("purchase_expense.financial_instrument_uuid");
  const std::string debt_sum = "(SELECT ROUND(TOTAL(e.amount), 2)" + debt_entries + ")";
  const std::string balance = "(CASE WHEN ABS(" + debt_sum + ") <= " + tol + " THEN 0.0 ELSE " + debt_sum + " END)";
  const std::string amount_paid = "ROUND(total_amount - " + balance + ", 2)";
  const std::string status = "(CASE WHEN " + balance + " <= " + tol + " THEN 'paid' WHEN " + amount_paid +
                             " > 0 THEN 'partial' ELSE 'unpaid' END)";
  s.execute("UPDATE purchase_expense SET balance = " + balance + ", amount_paid = " + amount_paid +
            ", payment_status = " + status + " WHERE uuid IN " + due_of + "'purchase') AND EXISTS (SELECT 1" +
            debt_entries + " AND e.transaction_type NOT IN ('opening', 'opening_other')) AND (balance IS NOT " + balance + " OR amount_paid IS NOT " + amount_paid +
            " OR payment_status IS NOT " + status + ")");

  // A customer's balance: its live outstanding receivables less its live outstanding debts.
  const std::string net =
      "(SELECT ROUND(TOTAL(CASE fi.type WHEN 'Receivable' THEN fi.outstanding_balance WHEN 'Debt' THEN "
      "-fi.outstanding_balance ELSE 0 END), 6) FROM financial_instrument fi WHERE fi.customer_uuid = customer.uuid "
      "AND fi.status = 'Outstanding' AND fi.deleted IS NOT 1)";
  s.execute("UPDATE customer SET current_credit_balance = " + net + " WHERE uuid IN " + due_of +
            "'customer') AND current_credit_balance IS NOT " + net);
}

// The objects of the settled keys the session holds take the stored copies again.
void reread_held(orm::Session& s, const std::vector<std::pair<std::string, std::string>>& keys) {
  for (const auto& [kind, uuid] : keys) {
    const orm::Table* table = kind == "instrument" ? &FinancialInstrument::orm_table()
                              : kind == "sale"     ? &Sale::orm_table()
                              : kind == "purchase" ? &PurchaseExpense::orm_table()
                              : kind == "customer" ? &Customer::orm_table()
                                                   : nullptr;
    if (!table) continue;
    auto held = s.held(*table, orm::Value(uuid));
    if (!held || s.has_changes(*held)) continue;
    try {
      s.refresh(*held);
    } catch (const std::exception&) {
      // gone from the database: nothing to re-read
    }
  }
}

// This till's device, as the vector clocks of its writes name it; empty before enrolment.
std::string this_device() {
  try {
    return tenant_setting("DEVICE_UUID").value_or("");
  } catch (const std::exception&) {
    return "";
  }
}

// Whether this till may open the instrument's ledger: only when its vector clock names no other till.
// An instrument another till wrote comes with that till's entries, which may reach this till a pull or
// more after the row itself (a pull cut short between the two tables): an opening made here from the
// figure the row carries would count that figure twice once they come, or, under the shared opening
// uuid, replace the other till's own opening. Such an instrument keeps the figure it holds until its
// entries come. That holds as well for one that this till and another wrote: the other may already have
// recorded money on it (its opening from the figure it then held, and the payment since, which the row
// this till pulled carries), so it is left to its next money event on either till. The stored clock is
// read, not the object's: the sync engine writes rows by direct statements.
enum class Writers { here_only, here_and_others, others };

Writers writers_of(const orm::Value& stored_clock, const std::string& here) {
  if (stored_clock.is_null()) return Writers::here_only;
  const MutableJSONDict clock = MutableJSONDict::from_text(stored_clock.as_text());
  bool others = false, ours = false;
  for (auto it = clock.json().begin(); it != clock.json().end(); ++it) (it.key() == here ? ours : others) = true;
  if (!others) return Writers::here_only;
  return ours ? Writers::here_and_others : Writers::others;
}

// The stored clocks read by slices of keys, one statement each: an instrument not stored yet counts as
// written here.
std::vector<std::shared_ptr<FinancialInstrument>> written_here_only(
    orm::Session& session, std::vector<std::shared_ptr<FinancialInstrument>> instruments) {
  constexpr std::size_t kSlice = 200;
  const std::string here = this_device();
  std::vector<std::string> keys;
  for (const auto& fi : instruments) keys.push_back(fi->uuid);
  const std::string sql = "SELECT uuid, vector_clock FROM financial_instrument WHERE uuid IN (" +
                          orm::padded_marks(kSlice) + ")";
  std::set<std::string> not_ours;
  for (const orm::KeySlice& slice : orm::key_slices_of(keys, kSlice))
    for (const auto& row : session.execute_cached(sql, orm::padded_values(slice, kSlice)))
      if (writers_of(row[1], here) != Writers::here_only) not_ours.insert(row[0].as_text());
  std::erase_if(instruments, [&](const auto& fi) { return not_ours.count(fi->uuid) > 0; });
  return instruments;
}

void settle_due(orm::Session& session, const std::vector<std::string>& instruments, bool may_open) {
  session.flush();
  orm::Connection& c = session.connection();
  if (!money_tables(c)) return;
  if (!installed(c)) {
    install(c);
    settle_everything(session);
  }
  add_due(session, "instrument", instruments);
  if (session.execute(std::string("SELECT 1 FROM ") + kDueTable + " LIMIT 1").empty()) return;
  if (may_open) {
    // New instruments, or ones an earlier version kept, start their ledger from the figure they hold.
    auto fresh = session.query<FinancialInstrument>()
                     .where(std::string("uuid IN (SELECT uuid FROM ") + kDueTable +
                                " WHERE kind = 'instrument') AND NOT EXISTS (SELECT 1 FROM instrument_ledger_entry e "
                                "WHERE e.instrument_uuid = financial_instrument.uuid)")
                     .all();
    fresh = written_here_only(session, std::move(fresh));
    for (const auto& fi : fresh) open_ledger(session, *fi);
    if (!fresh.empty()) session.flush();
  }
  expand(session);
  work_out(session);
  std::vector<std::pair<std::string, std::string>> keys;
  for (const auto& row : session.execute(std::string("SELECT kind, uuid FROM ") + kDueTable))
    keys.emplace_back(row[0].as_text(), row[1].as_text());
  session.execute(std::string("DELETE FROM ") + kDueTable);
  reread_held(session, keys);
}

std::string hex_of(const std::string& uuid) {
  std::string out;
  for (char ch : uuid)
    if (ch != '-') out += ch;
  return out;
}

}  // namespace

void install(orm::Connection& c) {
  if (!money_tables(c)) return;
  c.exec(std::string("CREATE TABLE IF NOT EXISTS ") + kDueTable +
         " (kind TEXT NOT NULL, uuid TEXT NOT NULL, PRIMARY KEY (kind, uuid)) WITHOUT ROWID");
  c.exec("CREATE INDEX IF NOT EXISTS ix_purchase_expense_debt ON purchase_expense (financial_instrument_uuid)");
  for (const auto& t : triggers()) c.exec("CREATE TRIGGER IF NOT EXISTS " + t.name + " " + t.sql);
}

bool figures_follow_entries(orm::Session& session, const orm::Record& record) {
  const orm::Table& table = record.table();
  const bool sale = table.name() == "sale";
  if (!sale && table.name() != "purchase_expense") return true;
  const orm::Value key = table.get(record, sale ? "uuid" : "financial_instrument_uuid");
  if (key.is_null()) return false;
  auto no_flush = session.no_autoflush();
  const std::string entries = sale ? sale_entries_of(":k") + " AND e.transaction_type <> 'opening'"
                                   : debt_entries_of(":k") + " AND e.transaction_type NOT IN ('opening', 'opening_other')";
  return !session.execute("SELECT 1" + entries + " LIMIT 1", {{"k", key}}).empty();
}

std::string name_uuid(const std::string& space, const std::string& name) {
  std::string bytes;
  try {
    bytes = crypto::hex_decode(hex_of(space));
  } catch (const std::exception&) {
    bytes = crypto::sha1(space).substr(0, 16);  // a key that is no uuid still names one space
  }
  if (bytes.size() != 16) bytes = crypto::sha1(space).substr(0, 16);
  std::string digest = crypto::sha1(bytes + name).substr(0, 16);
  digest[6] = static_cast<char>((static_cast<unsigned char>(digest[6]) & 0x0F) | 0x50);
  digest[8] = static_cast<char>((static_cast<unsigned char>(digest[8]) & 0x3F) | 0x80);
  const std::string hex = crypto::hex_encode(digest);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

namespace {

std::shared_ptr<InstrumentLedgerEntry> new_entry(FinancialInstrument& instrument, double amount,
                                                 const std::string& kind, const std::optional<std::string>& note) {
  if (instrument.uuid.empty()) instrument.uuid = new_uuid();
  auto entry = make_record<InstrumentLedgerEntry>();
  entry->instrument_uuid = instrument.uuid;
  entry->amount = amount;
  entry->transaction_type = kind;
  entry->note = note;
  entry->store_uuid = instrument.store_uuid;
  entry->branch_uuid = instrument.branch_uuid;
  return entry;
}

bool ledger_empty(orm::Session& session, const std::string& instrument_uuid) {
  if (instrument_uuid.empty()) return true;
  return session
      .execute("SELECT 1 FROM instrument_ledger_entry WHERE instrument_uuid = :i LIMIT 1", {{"i", instrument_uuid}})
      .empty();
}

}  // namespace

void record(orm::Session& session, FinancialInstrument& instrument, double amount, const std::string& kind,
            const std::optional<std::string>& note) {
  // The lines written on the instrument for this event go with its entry (or, for an event that moves
  // no money, nowhere but the notes).
  std::optional<std::string> line = note;
  if (!line && !instrument.lines_for_entry.empty()) line = instrument.lines_for_entry;
  instrument.lines_for_entry.clear();
  if (std::fabs(amount) < kNoAmount) return;
  if (!installed(session.connection())) install(session.connection());
  session.add(new_entry(instrument, amount, kind, line));
}

double ledger_sum(orm::Session& session, const std::string& instrument_uuid, const std::vector<std::string>& kinds) {
  if (instrument_uuid.empty()) return 0.0;
  std::string sql = "SELECT ROUND(TOTAL(amount), 6) FROM instrument_ledger_entry WHERE instrument_uuid = :i AND "
                    "deleted IS NOT 1";
  orm::Params params{{"i", instrument_uuid}};
  if (!kinds.empty()) {
    std::string list;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      const std::string name = "k" + std::to_string(i);
      list += (list.empty() ? ":" : ", :") + name;
      params.emplace_back(name, kinds[i]);
    }
    sql += " AND transaction_type IN (" + list + ")";
  }
  const auto rows = session.execute(sql, params);
  return rows.empty() || rows[0][0].is_null() ? 0.0 : rows[0][0].as_real();
}

namespace {

bool of_a_sale(const FinancialInstrument& instrument) {
  return instrument.related_sale_uuid && !instrument.related_sale_uuid->empty();
}

// The opening entries of an instrument that has its uuid and no entries, from its figure and, for a
// sale's instrument, the balance of its sale (none when the sale is unknown).
std::vector<std::shared_ptr<InstrumentLedgerEntry>> opening_entries(FinancialInstrument& instrument,
                                                                    const std::optional<double>& sale_balance) {
  const double figure = instrument.outstanding_balance.value_or(0.0);
  double own = figure;
  const char* kind = kOtherOpening;
  if (of_a_sale(instrument)) {
    // A sale's instrument: the part the sale's balance says is the sale's own opens the sale's sum.
    kind = kSaleOpening;
    own = 0.0;
    if (sale_balance) {
      const double b = rounded_money(*sale_balance);
      if (instrument.type == "Receivable" && b > kSaleTolerance) own = b;
      if (instrument.type == "Debt" && b <= -kSaleTolerance) own = -b;
    }
    if (instrument.status == "Reversed" || instrument.deleted.value_or(false)) own = figure;
  }
  std::vector<std::shared_ptr<InstrumentLedgerEntry>> out;
  out.push_back(new_entry(instrument, kind == kSaleOpening ? own : figure, kind, std::nullopt));
  out.back()->uuid = name_uuid(instrument.uuid, std::string("ledger opening"));
  if (kind == kSaleOpening && std::fabs(figure - own) >= kNoAmount) {
    out.push_back(new_entry(instrument, figure - own, kOtherOpening, std::nullopt));
    out.back()->uuid = name_uuid(instrument.uuid, std::string("ledger opening rest"));
  }
  return out;
}

}  // namespace

void open_ledger(orm::Session& session, FinancialInstrument& instrument) {
  if (!instrument.uuid.empty() && !ledger_empty(session, instrument.uuid)) return;
  if (instrument.uuid.empty()) instrument.uuid = new_uuid();
  if (!installed(session.connection())) install(session.connection());
  std::optional<double> sale_balance;
  if (of_a_sale(instrument))
    if (auto sale = session.get<Sale>(orm::Value(*instrument.related_sale_uuid))) sale_balance = sale->balance;
  for (const auto& entry : opening_entries(instrument, sale_balance)) session.add(entry);
}

void move_to(orm::Session& session, FinancialInstrument& instrument, double target, const std::string& kind,
             const std::optional<std::string>& note) {
  move_each_to(session, {{&instrument, target, note}}, kind);
}

namespace {

// Of each instrument named, whether its ledger holds any entry and the sum of its live ones (as
// `ledger_sum` counts it), read by slices of keys in one grouped statement each, without a flush.
struct LedgerState {
  bool any = false;
  double sum = 0.0;
};
std::unordered_map<std::string, LedgerState> ledger_states(orm::Session& session,
                                                           const std::vector<Move>& moves) {
  std::vector<orm::Value> keys;
  for (const auto& m : moves)
    if (!m.instrument->uuid.empty()) keys.emplace_back(m.instrument->uuid);
  std::unordered_map<std::string, LedgerState> out;
  auto no_flush = session.no_autoflush();
  for (const orm::KeySlice& slice : orm::key_slices(keys)) {
    orm::Params params;
    const std::string marks = orm::bind_slice(slice, "i", params);
    for (const auto& row : session.execute(
             "SELECT instrument_uuid, ROUND(TOTAL(CASE WHEN deleted IS NOT 1 THEN amount END), 6) FROM "
             "instrument_ledger_entry WHERE instrument_uuid IN (" +
                 marks + ") GROUP BY instrument_uuid",
             params))
      out[row[0].as_text()] = {true, row[1].is_null() ? 0.0 : row[1].as_real()};
  }
  return out;
}

}  // namespace

void move_each_to(orm::Session& session, const std::vector<Move>& moves, const std::string& kind) {
  if (moves.empty()) return;
  // The entries waiting in the session count in the sums read below.
  session.flush();
  auto states = ledger_states(session, moves);
  std::vector<Move> opened;
  {
    // The session holds nothing unflushed but the openings added here, each of another instrument.
    auto no_flush = session.no_autoflush();
    for (const auto& m : moves)
      if (m.instrument->uuid.empty() || !states[m.instrument->uuid].any) {
        open_ledger(session, *m.instrument);
        opened.push_back(m);
      }
  }
  if (!opened.empty()) {
    session.flush();
    for (auto& [uuid, state] : ledger_states(session, opened)) states[uuid] = state;
  }
  for (const auto& m : moves) {
    record(session, *m.instrument, rounded_money(m.target - states[m.instrument->uuid].sum), kind, m.note);
    m.instrument->outstanding_balance = m.target;
  }
}

Openings open_all_ledgers(orm::Session& session) {
  Openings out;
  if (!money_tables(session.connection())) return out;
  install(session.connection());
  const std::string here = this_device();
  // One read of them all, each with its stored clock and its sale's balance, and no object of them in
  // the session: the opening of each is built from a copy of its row. Their entries are written by
  // one flush and let go of once written, so the session holds nothing per instrument.
  const orm::Table& table = FinancialInstrument::orm_table();
  static const char* const kColumns[] = {"uuid",   "outstanding_balance", "related_sale_uuid", "type",
                                         "status", "deleted",             "store_uuid",        "branch_uuid"};
  std::string columns;
  for (const char* c : kColumns) columns += ", fi." + orm::quote_identifier(c);
  const orm::Rows rows = session.execute(
      "SELECT fi.vector_clock, s.balance" + columns +
      " FROM financial_instrument fi LEFT JOIN sale s ON s.uuid = fi.related_sale_uuid WHERE NOT EXISTS "
      "(SELECT 1 FROM instrument_ledger_entry e WHERE e.instrument_uuid = fi.uuid) ORDER BY fi.rowid");
  for (const auto& row : rows) {
    const Writers writers = writers_of(row[0], here);
    if (writers != Writers::here_only) {
      ++out.left;
      if (writers == Writers::here_and_others) ++out.shared;
      continue;
    }
    FinancialInstrument instrument;
    for (std::size_t i = 0; i < std::size(kColumns); ++i) table.set(instrument, kColumns[i], row[i + 2]);
    const std::optional<double> sale_balance =
        row[1].is_null() ? std::nullopt : std::optional<double>(row[1].as_real());
    for (const auto& entry : opening_entries(instrument, sale_balance)) {
      session.add(entry);
      session.release_after_flush(entry);
    }
    ++out.opened;
  }
  session.flush();
  return out;
}

void settle(orm::Session& session, const std::vector<std::string>& instruments) {
  settle_due(session, instruments, !sync_silenced(session));
}

void settle_everything(orm::Session& session) {
  orm::Connection& c = session.connection();
  if (!money_tables(c)) return;
  install(c);
  session.execute(std::string("INSERT OR IGNORE INTO ") + kDueTable +
                  " (kind, uuid) SELECT DISTINCT 'instrument', instrument_uuid FROM instrument_ledger_entry");
  session.execute(std::string("INSERT OR IGNORE INTO ") + kDueTable +
                  " (kind, uuid) SELECT DISTINCT 'customer', customer_uuid FROM financial_instrument WHERE "
                  "customer_uuid IS NOT NULL");
}

void settle_before_commit(orm::Session& session) {
  if (sync_silenced(session)) return;
  orm::Connection& c = session.connection();
  if (!installed(c)) return;  // made by the schema repair, or by the first entry recorded
  session.flush();
  if (!session.in_transaction()) return;  // nothing written
  if (session.execute(std::string("SELECT 1 FROM ") + kDueTable + " LIMIT 1").empty()) return;
  settle_due(session, {}, true);
}

void refresh_payment_lines(orm::Session& session, const derived::PulledTables& pulled) {
  if (!pulled.any({"instrument_ledger_entry", "financial_instrument"})) return;
  if (!money_tables(session.connection())) return;
  const char* const with_lines =
      "SELECT DISTINCT instrument_uuid FROM instrument_ledger_entry WHERE note IS NOT NULL AND note <> '' AND "
      "deleted IS NOT 1";
  const std::set<std::string>* entries = pulled.keys_of("instrument_ledger_entry");
  const std::set<std::string>* instruments = pulled.keys_of("financial_instrument");
  std::set<std::string> due;
  if (!entries || !instruments) {
    for (const auto& row : session.execute(with_lines))
      if (!row.at(0).is_null()) due.insert(row.at(0).as_text());
  } else {
    due = derived::select_for_keys(session, std::string(with_lines) + " AND uuid IN (", *entries);
    const auto named = derived::select_for_keys(session, std::string(with_lines) + " AND instrument_uuid IN (",
                                                *instruments);
    due.insert(named.begin(), named.end());
  }
  for (const std::string& uuid : due) {
    const orm::Rows held = session.execute("SELECT notes FROM financial_instrument WHERE uuid = :i", {{"i", uuid}});
    if (held.empty()) continue;
    const std::string before = held.at(0).at(0).is_null() ? std::string() : held.at(0).at(0).as_text();
    std::string notes = before;
    for (const auto& row : session.execute("SELECT note FROM instrument_ledger_entry WHERE instrument_uuid = :i AND "
                                           "note IS NOT NULL AND note <> '' AND deleted IS NOT 1 ORDER BY "
                                           "created_at, uuid",
                                           {{"i", uuid}})) {
      const std::string line = row.at(0).as_text();
      if (notes.find(line) == std::string::npos) notes += (notes.empty() ? "" : "\n") + line;
    }
    if (notes == before) continue;
    session.execute("UPDATE financial_instrument SET notes = :n WHERE uuid = :i", {{"n", notes}, {"i", uuid}});
    if (auto object = session.held(FinancialInstrument::orm_table(), orm::Value(uuid));
        object && object->state() == orm::ObjectState::kPersistent)
      session.refresh(*object);
  }
}

void refresh_after_pull(orm::Session& session, const derived::PulledTables& pulled) {
  if (!pulled.any({"instrument_ledger_entry", "financial_instrument", "sale", "purchase_expense", "customer"}))
    return;
  settle_due(session, {}, false);
}

}  // namespace kov::models::money
