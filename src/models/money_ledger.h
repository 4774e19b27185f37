// What is owed on a financial instrument is the sum of its ledger: every money event on it (a sale on
// credit, a payment, a draw on store credit, a person's adjustment, a reversal, an overpayment, a
// purchase on credit and its payments) is one `instrument_ledger_entry` row, and the figures that
// follow from them are copies worked out from those rows:
//   - an instrument's `outstanding_balance` (and its status while that is one of the money states),
//   - a sale's `balance` and `amount_paid` (from the entries its own rules made on its instruments),
//   - a purchase's `balance`, `amount_paid` and `payment_status` (from its supplier debt),
//   - a customer's `current_credit_balance` (its live outstanding receivables less its debts).
// Entries of two tills are separate rows, so both count once both tills have them, in any order.
//
// Which copies are due is kept by the database itself: triggers put the key of every instrument, sale,
// purchase and customer whose parts or copies changed into `money_copies_due`, whoever wrote the row
// (a page, or a pull). A local commit works the due copies out before it ends; a pull's refresher does
// the same for what the pull brought. Copies are written by direct statements: no stamp, no outbox row.
#pragma once

#include <string>
#include <vector>

#include "models/derived.h"
#include "models/finance.h"
#include "platform/orm/orm.h"

namespace kov::models::money {

// Kinds of entries (`transaction_type`). The first group is what a sale's own rules record on the sale's
// receivable or debt; a sale's balance is the sum of those alone, so that store credit drawn from a
// sale's overpayment, or a person's adjustment of its receivable, leave the sale's own figures alone.
inline constexpr const char* kSaleOwed = "sale";               // what a sale leaves owing, and changes of it
inline constexpr const char* kSaleOverpaid = "overpayment";    // what the store owes back on an overpaid sale
inline constexpr const char* kSaleReversal = "reversal";       // a sale edit that reverses its receivable
inline constexpr const char* kSaleOpening = "opening";         // a sale's instrument kept before the ledger
inline constexpr const char* kOtherOpening = "opening_other";  // the rest of such an instrument's figure
inline constexpr const char* kStoreCredit = "store_credit";    // store credit drawn at a checkout
inline constexpr const char* kAdjustment = "adjustment";       // a person's change of the figure
inline constexpr const char* kPayment = "payment";             // a payment on a hand-kept instrument
inline constexpr const char* kPurchase = "purchase";           // a purchase's supplier debt, and its edits
inline constexpr const char* kPurchasePayment = "purchase_payment";

// The local table of due copies and its triggers (and the look-up index a purchase's debt needs), made
// when missing. Idempotent; the schema repair and a new schema run it.
void install(orm::Connection& connection);

// Records one entry of `amount` on the instrument (nothing for an amount of no size): the instrument
// gets its uuid first when it has none yet. Its note is `note`, or else the lines appended to the
// instrument's notes since its last entry. A new instrument whose ledger is empty gets its opening
// entries first, from the figure it holds, so the entry is a change of that figure.
void record(orm::Session& session, FinancialInstrument& instrument, double amount, const std::string& kind,
            const std::optional<std::string>& note = std::nullopt);

// Moves the instrument's outstanding amount to `target` by one entry of the difference from its ledger
// sum, and sets its copy to match.
void move_to(orm::Session& session, FinancialInstrument& instrument, double target, const std::string& kind,
             const std::optional<std::string>& note = std::nullopt);

// One move of `move_each_to`.
struct Move {
  FinancialInstrument* instrument = nullptr;
  double target = 0.0;
  std::optional<std::string> note;
};
// The same for many instruments (each named once) at once, as one event of `kind`: the session is
// flushed once, the ledgers are read in one grouped statement and the entries wait for the caller's
// next flush, so the cost follows the number of instruments, whatever else the session holds.
void move_each_to(orm::Session& session, const std::vector<Move>& moves, const std::string& kind);

// The instrument's ledger sum, over entries of the given kinds only when `kinds` is not empty.
double ledger_sum(orm::Session& session, const std::string& instrument_uuid,
                  const std::vector<std::string>& kinds = {});

// The entries an instrument stored before the ledger gets, under uuids made from its own (so two tills
// make the same rows): one opening of its figure; for a sale's instrument, the sale's own part of it
// (what its balance says it owes, or is owed) and the rest apart. Nothing when it has entries already.
void open_ledger(orm::Session& session, FinancialInstrument& instrument);

// What open_all_ledgers did: the instruments it opened, and those it left to the tills that wrote
// them, of which `shared` this till wrote as well.
struct Openings {
  int opened = 0;
  int left = 0;
  int shared = 0;
};

// Every instrument without entries that this till wrote alone (its vector clock names no other till)
// gets its opening ones, in the session's transaction (the caller commits): the step the start-up takes
// for instruments of an earlier version, once the till's device is known, so that the entries carry
// its store, device and clock and are queued for the cloud. One that another till wrote, alone or with
// this one, is left: its entries (or that till's money events on it) may still be on their way here,
// and until they come, or its next money event opens it, it keeps the figure it holds. Time linear in
// their number: one read, one flush, and the session holds nothing of them afterwards.
Openings open_all_ledgers(orm::Session& session);

// Works out the copies the due table names, and those of `instruments` besides, by direct statements,
// re-reads the objects of them the session holds, and empties the table. Outside the sync engine's
// writes, a due instrument without entries that this till wrote alone gets its opening first. Needs a
// flushed session.
void settle(orm::Session& session, const std::vector<std::string>& instruments = {});

// The same for every instrument, sale, purchase and customer that has money rows: for a database whose
// due table was only now made.
void settle_everything(orm::Session& session);

// The commit's step (from the data model's before-commit listener): settles what is due, outside the
// sync engine's own writes (its pull runs the refresher instead).
void settle_before_commit(orm::Session& session);

// The pull's refresher: settles what the pull brought, when it brought any money rows.
void refresh_after_pull(orm::Session& session, const derived::PulledTables& pulled);

// The pull's refresher of the instruments' notes: every live entry's note (the line its event wrote on
// the instrument) stands in the notes of its instrument, those the notes lack appended in the entries'
// order, so the lines of two payments taken apart on two tills are both kept. A copy: not stamped.
void refresh_payment_lines(orm::Session& session, const derived::PulledTables& pulled);

// Whether a record's copies are worked out from ledger entries here: a sale's or a purchase's amount
// paid and balance are once its instruments hold an entry beyond their opening. Until then they are the
// figures a person entered (a walk-in sale's amount paid, kept to its total when an edit lowers it), and
// travel as that person's change. Every other copy always follows its rows.
bool figures_follow_entries(orm::Session& session, const orm::Record& record);

// The name-based (version 5) uuid of `name` under the namespace uuid `space`.
std::string name_uuid(const std::string& space, const std::string& name);

}  // namespace kov::models::money
