// The read indexes: indexes the till's own pages need to read sale lines, stock movements and sale-linked
// instruments without scanning whole tables. The data model and the schema history do not declare them;
// the start-up repair creates them on every database, new or old, under names of their own.
#pragma once

#include <spdlog/spdlog.h>

#include <string>
#include <vector>

#include "platform/orm/connection.h"

namespace kov::migrations {

struct ReadIndex {
  std::string name, table;
  std::vector<std::string> columns;  // the key the reads look up by: all of them must be present
  // Columns carried after the key, where the table has them, so that the reads the index is for find
  // everything in it and never touch the table's far larger rows.
  std::vector<std::string> covered = {};
  // A partial index's condition (none: a full index) and the columns it reads, which must be present too.
  // A partial index holds only the rows its reads count, and is made unless one of its name exists.
  std::string where = {};
  std::vector<std::string> where_columns = {};
};

// Every read index of the pages and the push, in the order the start-up step creates them.
extern const std::vector<ReadIndex> READ_INDEXES;

// One partial index per synchronised table holding only its rows changed since their last push (by store
// where the table has one): every sync cycle looks for such rows in every table, and finds them among
// these few entries instead of in the whole history. Made after READ_INDEXES.
std::vector<ReadIndex> unsynced_row_indexes();

// Creates each read index that is missing. An index is skipped when its table or one of its key columns
// is absent, or when another full index already starts with the same key and carries its covered columns
// (a database brought up to date by the schema history has some of them under the history's names). Never
// raises: a failure is logged at warning level and start-up goes on.
void create_read_indexes(orm::Connection& connection, spdlog::logger& log);

}  // namespace kov::migrations
