// The notes of what the till settled between tills (`conflict_log`), in words an owner reads on the
// sync pages: which record (by its name), what happened, whose version was kept, and for an edit that
// lost, each column that differed with both values.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "platform/orm/orm.h"

namespace kov::services::sync_admin {

using Json = nlohmann::json;

// Adds to a note in its report form (`ConflictLog::to_dict`) what the page shows of it:
//   `record`: the record in words ("product “Cola 330 ml”"),
//   `summary`: one sentence of what happened,
//   `changes`: for an edit that won or lost, [{`column`, `this_till`, `other`}] in words,
//   `kept`: whose version stands ("this till's", "Back office's", ...) where one was chosen,
//   `edited_at`: when the version that stands was made, when the note says.
// Unreadable note data gives the sentence of its kind without details.
void put_in_words(orm::Session& session, Json& note, const std::string& this_device);

// The merges of products that this till's stock ledger shows but no note of its own records: a product
// keyed as new on two tills whose records became one on the other till holds both openings here too.
// Each in the report form above (resolution "merged", the time of the later opening), newest first, at
// most 100, leaving out the products this till has a merge note of (its own record's giving way, or
// another till's record giving way to its own). `store` empty: any store.
Json merges_seen_in_stock(orm::Session& session, const std::string& store, const std::string& this_device);

}  // namespace kov::services::sync_admin
