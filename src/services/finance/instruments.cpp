/*
 * Reads the register of financial instruments and carries out its changes: payment, entry and
 * editing by hand, and deletion. The three writing functions share one course: open a WriteTurn,
 * read the record inside it, test the refusals, change the record and commit, so a refusal leaves
 * before anything is committed. Each of them turns away an instrument that managed_by_sale
 * recognises. An existing balance is changed through the purchase that carries the instrument or
 * through the money ledger, while a new instrument has its balance set directly. The reading
 * functions build JSON or plain rows from queries narrowed by store_condition.
 */
#include "services/finance/instruments.h"

#include <map>

#include "models/catalogue.h"
#include "models/money_ledger.h"
#include "models/rule_text.h"
#include "models/stock_sales.h"
#include "models/sync_record.h"
#include "models/tenancy.h"
#include "services/transaction.h"

namespace kov::services::finance {

using Json = nlohmann::json;
using models::FinancialInstrument;
namespace fr = finance::figures;

// Both marks are needed. A system-generated instrument without a sale, or one that names a sale
// but is not system-generated, can still be changed by hand. An unset flag or an empty sale uuid
// counts as not managed.
bool managed_by_sale(const FinancialInstrument& fi) {
  return fi.is_system_generated == true && fi.related_sale_uuid && !fi.related_sale_uuid->empty();
}

namespace {

// The columns of a model's table under an alias, in the table's order, for a statement that reads more
// beside them.
std::string columns_of(const orm::Table& table, const std::string& alias) {
  // The order of this list is what record_of relies on. Each name carries the alias, so columns
  // with the same name in joined tables stay apart.
  std::string out;
  for (const orm::Column& c : table.columns())
    out += (out.empty() ? "" : ", ") + alias + "." + orm::quote_identifier(c.name());
  return out;
}

// The record held by the first columns of a row read with columns_of (a copy for the page: it joins no
// session).
template <class T>
std::shared_ptr<T> record_of(const orm::Row& row) {
  const orm::Table& table = T::orm_table();
  auto record = std::static_pointer_cast<T>(table.create());
  const auto& columns = table.columns();
  // Column i is read from row[i], so the statement must begin with columns_of for the same table;
  // whatever follows those columns is ignored.
  for (std::size_t i = 0; i < columns.size(); ++i) columns[i].set(*record, row[i]);
  return record;
}

// The record a left join found at column `at` of the row, as the named columns from there on (the first
// its key); null when the join found none.
Json joined_at(const orm::Row& row, std::size_t at, std::initializer_list<const char*> names) {
  // A left join without a match fills its columns with NULL, and a key is not NULL in a real
  // match, so the key alone decides.
  if (row[at].is_null()) return Json();
  Json out = Json::object();
  for (const char* name : names) {
    const orm::Value& v = row[at++];
    // Integers leave as floating-point numbers just like reals, so a reader of the JSON meets one
    // numeric type; a NULL stays null.
    out[name] = v.is_null() ? Json() : v.is_real() || v.is_integer() ? Json(v.as_real()) : Json(v.as_text());
  }
  return out;
}

}  // namespace

Listing list_instruments(orm::Session& s, const StoreScope& store, const std::string& type,
                         const std::string& status, const std::string& source, const std::string& search) {
  // Gathers only the uuids that pass the filters. The joins can repeat an instrument, for instance
  // when two purchases name it, and the outer "IN" folds these repeats into one row, so totals and
  // counts are not doubled.
  std::string sub =
      "SELECT fi.uuid FROM financial_instrument fi "
      "LEFT JOIN customer c ON c.uuid = fi.customer_uuid "
      "LEFT JOIN \"user\" u ON u.uuid = fi.recorded_by_user_uuid "
      "LEFT JOIN purchase_expense pe ON pe.financial_instrument_uuid = fi.uuid "
      "LEFT JOIN supplier sp ON sp.uuid = pe.supplier_uuid "
      "WHERE fi.type = :list_type AND fi.deleted IS NOT 1";
  orm::Params params{{"list_type", type}};
  const fr::StoreCondition scope = fr::store_condition(store, "list_store", "fi.store_uuid");
  sub += " AND " + scope.sql;
  params.insert(params.end(), scope.params.begin(), scope.params.end());
  if (!status.empty()) {
    sub += " AND fi.status = :list_status";
    params.emplace_back("list_status", status);
  }
  // "purchase" asks only that a purchase exists, so an instrument that also has a sale passes it
  // and is still labelled "sale" in the result. Any other text adds no condition.
  if (source == "sale")
    sub += " AND fi.related_sale_uuid IS NOT NULL";
  else if (source == "purchase")
    sub += " AND pe.uuid IS NOT NULL";
  else if (source == "manual")
    sub += " AND fi.related_sale_uuid IS NULL AND pe.uuid IS NULL";
  // One bound value serves all nine comparisons: "ade" is sent as "%ade%". A NULL column never
  // matches, and the parentheses keep the ORs from undoing the filters before them.
  if (!search.empty()) {
    // The text goes in bound; "%" and "_" in it keep their wildcard meaning.
    sub +=
        " AND (c.name LIKE :q OR fi.lender_or_debtor_name LIKE :q OR sp.name LIKE :q OR u.name LIKE :q "
        "OR u.username LIKE :q OR fi.notes LIKE :q OR fi.uuid LIKE :q OR fi.related_sale_uuid LIKE :q "
        "OR pe.uuid LIKE :q)";
    params.emplace_back("q", "%" + search + "%");
  }
  // The customer, recording user and sale of each instrument come in the same statement.
  const orm::Table& instrument_table = FinancialInstrument::orm_table();
  // Index of the first column after the instrument's own. From there the row holds the customer at
  // +0 and +1, the user at +2 to +4 and the sale at +5 and +6; the offsets given to joined_at
  // below must change with the SELECT list.
  const std::size_t joined = instrument_table.columns().size();
  // Instruments created at the same moment are ordered by rowid, newest first, so the listing
  // keeps a steady order between reads.
  const orm::Rows rows = s.execute(
      "SELECT " + columns_of(instrument_table, "i") +
          ", c.uuid, c.name, u.uuid, u.name, u.username, sa.uuid, sa.total FROM financial_instrument i "
          "LEFT JOIN customer c ON c.uuid = i.customer_uuid "
          "LEFT JOIN \"user\" u ON u.uuid = i.recorded_by_user_uuid "
          "LEFT JOIN sale sa ON sa.uuid = i.related_sale_uuid "
          "WHERE i.uuid IN (" +
          sub + ") ORDER BY i.created_at DESC, i.rowid DESC",
      params);

  // The purchases that carry the listed instruments, each with its supplier, in as few statements as
  // the bound values allow.
  std::vector<orm::Value> keys;
  keys.reserve(rows.size());
  for (const orm::Row& row : rows) keys.push_back(row[instrument_table.primary_key_index()]);
  const orm::Table& purchase_table = models::PurchaseExpense::orm_table();
  // The supplier's uuid and name follow the purchase's own columns, in the same layout as the
  // instruments above.
  const std::size_t supplier_at = purchase_table.columns().size();
  Listing out;
  // A statement takes a limited number of bound values, so a long listing is looked up in several
  // slices, each with its own marks and parameters.
  for (const orm::KeySlice& slice : orm::key_slices(keys)) {
    orm::Params slice_params;
    const std::string marks = orm::bind_slice(slice, "k", slice_params);
    for (const orm::Row& row : s.execute("SELECT " + columns_of(purchase_table, "pe") +
                                             ", sp.uuid, sp.name FROM purchase_expense pe "
                                             "LEFT JOIN supplier sp ON sp.uuid = pe.supplier_uuid "
                                             "WHERE pe.financial_instrument_uuid IN (" +
                                             marks + ") ORDER BY pe.rowid",
                                         slice_params)) {
      const auto p = record_of<models::PurchaseExpense>(row);
      if (!p->financial_instrument_uuid) continue;
      Json purchase = Json(models::to_dict(*p));
      purchase["supplier"] = joined_at(row, supplier_at, {"uuid", "name"});
      // Rows come in rowid order, so when several purchases name one instrument, the one with the
      // highest rowid stays in the map.
      out.purchase_by_instrument[*p->financial_instrument_uuid] = purchase;
    }
  }

  for (const orm::Row& row : rows) {
    const auto fi = record_of<FinancialInstrument>(row);
    Json item = Json(models::to_dict(*fi));
    item["customer"] = joined_at(row, joined, {"uuid", "name"});
    item["user"] = joined_at(row, joined + 2, {"uuid", "name", "username"});
    item["sale"] = joined_at(row, joined + 5, {"uuid", "total"});
    // A sale found without a total shows 0.0, while a missing sale stays null. The is_object test
    // must come first: indexing a null value with [] would turn it into an object.
    if (item["sale"].is_object() && item["sale"]["total"].is_null()) item["sale"]["total"] = 0.0;
    // The sale is tested first, so an instrument with both a sale and a purchase is labelled
    // "sale".
    item["source"] = fi->related_sale_uuid                           ? "sale"
                     : out.purchase_by_instrument.contains(fi->uuid) ? "purchase"
                                                                     : "manual";
    // The first that applies wins: the customer, then the name typed on the instrument, then the
    // purchase's supplier. A customer that was found decides even when its name is null. The
    // purchase map has to be filled before this loop, since both source and party read it.
    item["party"] = !item["customer"].is_null() ? item["customer"]["name"]
                    : fi->lender_or_debtor_name ? Json(*fi->lender_or_debtor_name)
                    : out.purchase_by_instrument.contains(fi->uuid) &&
                            !out.purchase_by_instrument[fi->uuid]["supplier"].is_null()
                        ? out.purchase_by_instrument[fi->uuid]["supplier"]["name"]
                        : Json();
    // The sums and the count cover the listed instruments only, so they follow the filters in
    // force; an unset amount or balance adds 0.
    out.total_amount += fi->amount.value_or(0.0);
    out.total_outstanding += fi->outstanding_balance.value_or(0.0);
    if (fi->status && *fi->status == "Outstanding") ++out.active_count;
    out.instruments.push_back(std::move(item));
  }
  return out;
}

std::vector<CustomerChoice> store_customers(orm::Session& session, const StoreScope& store) {
  const fr::StoreCondition scope = fr::store_condition(store, "customer_store");
  std::vector<CustomerChoice> out;
  // Deleted customers are kept and flagged, so the caller can tell them apart; a NULL flag reads
  // as not deleted.
  for (const orm::Row& row : session.query<models::Customer>()
                                 .where(scope.sql, scope.params)
                                 .order_by("name")
                                 .rows("uuid, name, deleted"))
    out.push_back({row[0].as_text(), row[1].is_null() ? std::nullopt : std::optional<std::string>(row[1].as_text()),
                   !row[2].is_null() && row[2].as_integer() != 0});
  return out;
}

Json instrument_status_counts(orm::Session& s, const StoreScope& store) {
  const fr::StoreCondition scope = fr::store_condition(store, "summary_store");
  // Starts as an object, so a store without instruments answers {} and not null. A status that no
  // instrument has gets no key, so a reader must not expect a zero for it.
  Json status_counts = Json::object();
  for (const orm::Row& row : s.query<FinancialInstrument>()
                                 .where("deleted IS NOT 1")
                                 .where(scope.sql, scope.params)
                                 .group_by("status")
                                 .rows("status, COUNT(uuid)"))
    status_counts[row[0].is_null() ? "None" : row[0].as_text()] = row[1].as_integer();
  return status_counts;
}

Json top_debtors(orm::Session& s, const StoreScope& store) {
  const fr::StoreCondition fi_scope = fr::store_condition(store, "debtor_store", "fi.store_uuid");
  Json top = Json::array();
  // The inner join leaves out receivables that carry only a typed name and no customer. Equal sums
  // are ordered by name, which keeps the choice of the five steady.
  for (const orm::Row& row :
       s.execute("SELECT c.name, SUM(fi.outstanding_balance) AS total_owed FROM customer c "
                 "JOIN financial_instrument fi ON c.uuid = fi.customer_uuid "
                 "WHERE fi.type = 'Receivable' AND fi.status = 'Outstanding' AND fi.deleted IS NOT 1 AND " +
                     fi_scope.sql + " GROUP BY c.name ORDER BY total_owed DESC, c.name LIMIT 5",
                 fi_scope.params))
    top.push_back({{"name", row[0].is_null() ? Json() : Json(row[0].as_text())},
                   {"amount", row[1].is_null() ? 0.0 : row[1].as_real()}});
  return top;
}

std::shared_ptr<FinancialInstrument> find_live_instrument(orm::Session& session, const StoreScope& store,
                                                          const std::string& uuid) {
  auto instrument = find_in_scope<FinancialInstrument>(session, store, uuid);
  // An unset deleted flag counts as live.
  return instrument && !instrument->deleted.value_or(false) ? instrument : nullptr;
}

namespace {

// The store's live instrument, read within the caller's write turn: the values stored now, whatever
// copy a page read before.
std::shared_ptr<FinancialInstrument> locked_instrument(orm::Session& session, const StoreScope& store,
                                                       const std::string& uuid) {
  // Call this only after the WriteTurn is open; otherwise the balance or the sale link could
  // change between the check and the write.
  auto instrument = find_in_scope<FinancialInstrument>(session, store, uuid);
  return instrument && !instrument->deleted.value_or(false) ? instrument : nullptr;
}

}  // namespace

Outcome<Done> pay_instrument(orm::Session& s, const StoreScope& store, const InstrumentPayment& p) {
  // The payment is checked against the balance it then lowers.
  WriteTurn turn(s);
  auto instrument = locked_instrument(s, store, p.instrument_uuid);
  if (!instrument) return refuse(RefusalKind::not_found, kInstrumentNotFound);
  // Text that was no number arrives as an empty amount and gets the same answer as zero or a
  // negative one.
  if (!p.amount || *p.amount <= 0) return refuse("Payment amount must be greater than zero.");
  if (managed_by_sale(*instrument)) return refuse(kManagedBySale);
  const double outstanding = instrument->outstanding_balance.value_or(0.0);
  // The slack takes in rounding remainders but not a real excess: against a balance of 100.00, a
  // payment of 100.00 leaves 0 and passes, while 100.01 leaves 0.01 and is refused.
  if (models::rounded_money(*p.amount - outstanding) > 0.005)
    return refuse("Payment exceeds the outstanding balance of " + models::rules::naira(outstanding) + ".");
  // A deleted purchase no longer carries the debt, so the payment then falls on the instrument
  // itself.
  auto purchase = s.query<models::PurchaseExpense>()
                      .filter_by("financial_instrument_uuid", orm::Value(instrument->uuid))
                      .where("deleted IS NOT 1")
                      .first();
  if (purchase) {
    // The purchase records the payment and this function leaves the instrument alone; lowering the
    // balance here too would risk counting the payment twice.
    purchase->record_payment(s, *p.amount, p.recorded_by);
  } else {
    // The payment is one entry of the ledger: the note's figure is where it moves the sum to.
    models::money::open_ledger(s, *instrument);
    // Paying 1500 of 5000 passes 3500 as the new balance. Rounding to two decimals keeps binary
    // remainders of the subtraction out of the note.
    instrument->append_payment_note(*p.amount, models::rules::round2(outstanding - *p.amount), p.recorded_by);
    // Reads the balance back from the instrument after the note, so the ledger moves to the very
    // figure the record holds.
    models::money::move_to(s, *instrument, instrument->outstanding_balance.value_or(0.0), models::money::kPayment);
    // A debt that stands at "Paid Off" at this point is stored as "Settled"; a receivable keeps
    // "Paid Off".
    if (instrument->type == "Debt" && instrument->status == "Paid Off") instrument->status = "Settled";
  }
  turn.commit();
  return Done{};
}

Outcome<SavedInstrument> save_instrument(orm::Session& s, const StoreScope& store,
                                         const InstrumentInput& in) {
  // An edit is checked against the record's being live and kept by hand in the transaction that writes it.
  WriteTurn turn(s);
  std::shared_ptr<FinancialInstrument> instrument;
  if (!in.instrument_uuid.empty()) instrument = locked_instrument(s, store, in.instrument_uuid);
  // Once this is passed, a null instrument can only mean a new one, and the code below relies on
  // that.
  if (!in.instrument_uuid.empty() && !instrument) return refuse(RefusalKind::not_found, kInstrumentNotFound);
  if (in.amount <= 0) return refuse("Amount must be greater than zero.");
  // Both readers must be set, since calling an empty std::function throws. An error in either
  // leaves the function before any field has changed.
  const orm::Date start = in.start_date();
  const std::optional<orm::Date> due = in.due_date();
  std::optional<double> rate;
  // Empty text means no rate, and on an edit it clears the rate stored before.
  if (!in.interest_rate.empty()) {
    rate = fr::parse_decimal(in.interest_rate);
    if (!rate) return refuse(kInvalidRate);
  }
  // The customer is looked up within the store on an edit as well, so an instrument cannot be
  // moved to another store's customer.
  if (in.customer_uuid && !find_in_scope<models::Customer>(s, store, *in.customer_uuid))
    return refuse(RefusalKind::not_found, kChosenCustomerGone);
  // A purchase's debt without a sale is kept by hand like any other; a sale's instrument follows
  // the sale.
  const auto party_name = in.customer_uuid ? std::nullopt : in.lender_or_debtor_name;
  // Without a balance in the input the whole amount counts as outstanding, for an edit as well as
  // for a new instrument.
  const double balance = in.outstanding_balance.value_or(in.amount);
  if (instrument) {
    if (managed_by_sale(*instrument)) return refuse(kManagedBySale);
  } else {
    // Type, recording user and store are set only here. An edit leaves them as they were, even
    // when the input brings other values.
    instrument = std::make_shared<FinancialInstrument>();
    instrument->type = in.type;
    instrument->recorded_by_user_uuid = in.recorded_by_user_uuid;
    instrument->is_system_generated = false;
    if (in.user_store && !in.user_store->empty()) instrument->store_uuid = in.user_store;
  }
  instrument->amount = in.amount;
  // An edit of the figure is an adjustment entry; a new instrument opens its ledger with it.
  if (in.instrument_uuid.empty())
    instrument->outstanding_balance = balance;
  else
    models::money::move_to(s, *instrument, balance, models::money::kAdjustment);
  instrument->start_date = start;
  instrument->due_date = due;
  instrument->status = in.status;
  instrument->notes = in.notes;
  instrument->interest_rate = rate;
  instrument->customer_uuid = in.customer_uuid;
  // A chosen customer empties party_name, so a debt's old typed name is cleared and the party
  // comes from one place. For a receivable the typed name is neither stored nor cleared.
  if (in.type != "Receivable") instrument->lender_or_debtor_name = party_name;
  const bool created = in.instrument_uuid.empty();
  // Only a new record has to be handed to the session; an edited one was loaded through it, and
  // the commit writes its changes.
  if (created) s.add(instrument);
  turn.commit();
  return SavedInstrument{created};
}

Outcome<Done> delete_instrument(orm::Session& s, const StoreScope& store, const std::string& uuid,
                                const std::string& role) {
  // Whether a sale keeps the record is read in the transaction that deletes it.
  WriteTurn turn(s);
  // Unlike payment and editing, this look-up also accepts a record already deleted, so a repeated
  // request succeeds instead of being answered as not found.
  auto instrument = find_in_scope<FinancialInstrument>(s, store, uuid);
  if (!instrument) return refuse(RefusalKind::not_found, kInstrumentNotFound);
  if (managed_by_sale(*instrument))
    return refuse(
        "Cannot delete system-generated financial instrument. Delete or edit the related sale instead.");
  // Owners rank with admins: both may remove a system-generated instrument that no sale keeps.
  const auto named = models::state_named<models::Role>(role);
  // The role matters only for system-generated instruments; those entered by hand pass under any
  // role. The sale check above comes first, so not even an admin can delete an instrument that a
  // sale keeps.
  if (instrument->is_system_generated == true && named != models::Role::admin && named != models::Role::owner)
    return refuse(RefusalKind::forbidden,
                  "Only administrators can delete system-generated financial instruments.");
  // The row stays in its table and is only marked. The listing, the sums and the counts leave it
  // out through "deleted IS NOT 1".
  instrument->deleted = true;
  turn.commit();
  return Done{};
}

}  // namespace kov::services::finance
