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

}  // namespace kov::services::sync_admin
