// A table a pull fills from nothing (a new till's first pull: hundreds of thousands of rows) is written
// faster without the indexes only the till's reads use. Their keys (uuids, products, dates) come in no
// order the rows do, so every commit of the pull would write most of their pages again, encrypted; made
// once at the table's end, each is written once. Unique indexes stay (they keep the rows apart), and so
// does the index the pull reads through itself (the stock refresh sums a product's movements by it).
// Only indexes the till's start-up makes on every database are set aside, so a till that stops while
// they are away has them back when it starts again.
#pragma once

#include <string>
#include <vector>

#include "platform/orm/orm.h"

namespace kov::sync::engine {

struct StoredIndex {
  std::string name;
  std::string sql;  // as the database holds it
};

// The indexes of `model`'s table that a pull may set aside while it fills the table: declared by the
// model or one of the read indexes (the start-up makes both), neither unique nor partial, nor one a
// read names (it would fail without it) or the stock refresh reads by. In the order the database lists
// them.
std::vector<StoredIndex> indexes_to_set_aside(orm::Connection& connection, const orm::Table& model);

// Drops them in the open transaction (they go with its commit, or come back with its rollback) and
// remembers them for this database until make_indexes_again has made them. Answers how many.
std::size_t set_indexes_aside(orm::Connection& connection, const orm::Table& model);

// Makes again every index set aside on the session's database, in write turns of about half a second
// each (a small table's indexes share one), so that the till's own writes do not wait long behind them.
// One that cannot be made now (a full disk) is logged and stays remembered: every pull starts by
// calling this, and the till's start-up makes it in any case. Never raises.
void make_indexes_again(orm::Session& session);

}  // namespace kov::sync::engine
