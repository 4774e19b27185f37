// Whose edit of a row last writer wins threw away, written down so that the owner can read it on the
// sync page: when another till's copy of a row replaces an edit this till made and that copy never
// saw, or this till's edit is about to replace one it holds back from the pull.
//
// An edit is a change that was stamped: the row's vector clock counts this till's edits of it (copies
// of summed figures and bookkeeping columns stamp nothing, so they count none). A copy from elsewhere
// whose clock holds less of this till's counter than the local row does was written without seeing
// this till's last edit. Only then are the columns a person edits compared, and a note written when
// one of them differs: the common case (a row this till has not edited since it last took the cloud's
// copy) costs two look-ups in the clocks.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/orm/orm.h"

namespace kov::sync::engine {

// The columns of `table` a person edits: every column but the key, the stamps, clock and dates the
// till keeps of its own doing, the copies of summed figures, what never travels, and the till that
// made the row.
std::vector<std::string> edited_columns(const orm::Table& table);

// One overwrite of a local record by the cloud's copy (the pull's update of a row, the push's
// adoption of the copy the cloud kept over a stale write). Made before the overwrite, it keeps the
// columns a person edits only when the copy never saw this till's last edit of the row; `settled`,
// after it, writes the note when one of them changed.
class ReplacedEdit {
 public:
  ReplacedEdit(const orm::Table& model, const orm::Record& local, const nlohmann::json& remote);

  // Adds a "remote won" note to the session when the overwrite replaced this till's edit (no flush;
  // it is written with the caller's). `store_uuid` names the store when the record names none.
  void settled(orm::Session& session, const orm::Record& overwritten, const std::string& store_uuid) const;

  // Whether the copy never saw this till's last edit of the row.
  bool watching() const { return before_.has_value(); }

 private:
  void write(orm::Session& session, const orm::Record& overwritten, const std::string& store_uuid) const;

  const orm::Table& model_;
  std::optional<std::vector<orm::Value>> before_;  // the edited columns' values, when watching
  std::optional<orm::Value> local_stamp_;
  std::string device_, winner_;
  nlohmann::json remote_stamp_;
};

// A row the pull holds back because this till's own change of it waits for the push. When the row is
// another till's edit that never saw this till's, and this till's is the later (so the cloud takes it
// over the other when it is pushed), adds a "local won" note; a note of the same two versions is not
// written twice (the row comes back at each pull until the push has settled).
void note_held_back(orm::Session& session, const orm::Table& model, const nlohmann::json& remote,
                    const std::string& store_uuid);

}  // namespace kov::sync::engine
