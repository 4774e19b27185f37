// Figures a row holds that are sums of other rows: a customer's balance, an instrument's outstanding
// amount, a sale's or purchase's amount paid, a product's missing quantity. Each is a copy of its parts,
// worked out again on every till (after each pull) and in the cloud, so that two tills that add parts
// apart both end with the sum of all of them. Such a copy changing is no change of its row: it is not
// stamped and not queued for the push, so it never rewrites what a person changed on another till.
//
// A column is a copy either always (the table below) or only where its writer says so for one record in
// one flush (`mark_derived`): a product's cost price is a person's figure when typed on a form and a copy
// when receiving goods works out its average.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/orm/orm.h"

namespace kov::models::derived {

// Columns whose change alone is no edit of a record: the stamps and clock themselves, and dates the till
// keeps of its own doing (last sale, last restock, last reconciliation, last heartbeat). They stamp
// nothing.
const std::vector<std::string_view>& bookkeeping_columns();

// The columns of `table` that always hold a copy worked out from other rows (empty for most tables).
const std::vector<std::string>& copy_columns(std::string_view table);

// Marks `column` of `record` as a copy for the record's next flush: a change of it alone does not stamp
// or queue the record. The mark is spent by the flush (or a rollback).
void mark_derived(orm::Session& session, const orm::Record& record, const std::string& column);

// Whether `column` of `record` is marked as a copy for its next flush.
bool is_marked(orm::Session& session, const orm::Record& record, const std::string& column);

// For a column that is a person's figure on one path and a copy on another, keeps the person's value
// and its time beside it when a flush writes it unmarked (a new record, or a change the person made):
// a product's cost price, from which its average is replayed. The stamping listeners call it.
void keep_person_figures(orm::Session& session, orm::Record& record, const std::vector<orm::AttributeChange>* changes);

// Whether every change of the record in this flush is of a copy (always one, or marked), or of the
// given bookkeeping columns, and at least one is of a copy. The stamping and the outbox ask this.
bool only_copies_changed(orm::Session& session, const orm::Record& record,
                         const std::vector<orm::AttributeChange>& changes,
                         const std::vector<std::string_view>& bookkeeping);

// Forgets the marks of a flush that was written or rolled back.
void clear_marks(orm::Session& session);

// What a pull brought, for the refreshers: the names of the tables of which it wrote rows, and for the
// tables a refresher asks for (`keyed_tables`) the uuids of those rows, so that a refresher works out
// again only the figures whose parts came. A table that brought more rows than are worth keeping (a
// first pull) keeps none: every row of it counts as brought.
struct PulledTables {
  std::set<std::string> tables;
  std::map<std::string, std::set<std::string>, std::less<>> keys;
  std::set<std::string, std::less<>> too_many;
  bool any(std::initializer_list<std::string_view> names) const;
  // The uuids of the table's rows the pull wrote: empty when none came, nullptr when every row counts
  // (too many to keep, or a table nobody asked the keys of).
  const std::set<std::string>* keys_of(std::string_view table) const;
};

// The tables whose pulled rows' uuids the refreshers read (the list in derived.cpp).
bool keyed_table(std::string_view table);

// Keeps the uuid of a row the pull wrote, for a table of `keyed_table`, and notes in the database, in the
// row's transaction, that figures are due; a row written in a page that is then undone may be kept too
// (a refresher then works out a figure that had not changed).
void note_pulled_row(orm::Session& session, const orm::Record& record);

// Moves the uuids kept since the last call into `pulled` (nothing of them stays in the session).
void take_pulled_rows(orm::Session& session, PulledTables& pulled);

// Which rows a pull brought is kept in memory, in its session, until their figures are worked out; the
// database keeps only that some are due, written with the first row a pull brings and cleared once every
// refresher went through. A till stopped in between (killed, the power gone), a cycle that ended on an
// error, or a refresher that failed leave it set: the next pull then works every figure out again.
bool figures_due(orm::Session& session);
void figures_worked_out(orm::Session& session);

// Works copies out again after a pull. The pull runs each in a write turn of its own, in its session
// under the sync flag, and commits after it; a refresher writes only copy columns (direct statements: no
// stamp, no outbox row). One that fails is logged and rolled back, and the others still run: the next
// pull tries again.
using Refresher = std::function<void(orm::Session&, const PulledTables&)>;

struct NamedRefresher {
  std::string name;
  Refresher run;
};

// For refreshers: runs `statement` (one that ends in "IN (") for the keys, in chunks of bound parameters,
// and answers the distinct non-empty texts of the first column of what it gave (none for a write).
std::set<std::string> select_for_keys(orm::Session& session, const std::string& statement,
                                      const std::set<std::string>& keys);

// Every refresher, in the order a pull runs them (the list in derived.cpp names each figure's own).
const std::vector<NamedRefresher>& refreshers();

}  // namespace kov::models::derived
