// Whose change of a field gave way, written down so that the owner can read it on the sync page. The
// cloud merges edits field by field and keeps, beside each field it merged, the tills whose change of
// it gave way to a later one ("lost") and an owner portal edit that a till's later change replaced
// without seeing it ("replaced"). When a till takes the cloud's copy of a row (the pull, or the push
// taking the copy over a change that brought nothing), it lists the fields of its own that were
// replaced, and the portal edits its own change replaced; a change of another field lists nothing. The
// figures a computation summarises from other rows are nobody's edit and never listed.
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
// Those of them a conflict note may name: not the figures a computation writes.
std::vector<std::string> noted_columns(const orm::Table& table);

// Who stands for the owner portal's writes in the cloud's field stamps and in a note.
inline constexpr const char* kPortal = "portal";

// One overwrite of a local record by the cloud's copy (the pull's update of a row, the push's
// adoption of the copy the cloud kept over a stale write). Made before the overwrite, it keeps the
// values of the fields the copy says this till's change of gave way; `settled`, after it, writes a
// note of those that now differ, and one of the portal edits this till's change replaced.
class ReplacedEdit {
 public:
  ReplacedEdit(const orm::Table& model, const orm::Record& local, const nlohmann::json& remote);

  // Adds a "remote won" note to the session when the overwrite replaced this till's edit: the
  // overwritten row is flushed first (its own refusal propagates), the note is written in a savepoint
  // of its own (its failure is logged and takes back nothing else). `store_uuid` names the store when
  // the record names none.
  void settled(orm::Session& session, const orm::Record& overwritten, const std::string& store_uuid) const;

  // Whether the copy names a field of this till's that gave way, or a portal edit it replaced.
  bool watching() const { return before_.has_value(); }

 private:
  void write(orm::Session& session, const orm::Record& overwritten, const std::string& store_uuid) const;

  // A field the copy names: this till's change of it and when, who else changed it and when, and for
  // a portal edit, the value it held.
  struct Field {
    std::string column;
    nlohmann::json mine_at, by, their_at, value;
  };

  const orm::Table& model_;
  std::optional<std::vector<orm::Value>> before_;  // this till's values of the fields that gave way
  std::string device_;
  std::vector<Field> lost_, portal_;
};

}  // namespace kov::sync::engine
