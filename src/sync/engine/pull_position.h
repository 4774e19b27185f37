// Where a table's pull stands: the keyset position it reads from (the stored checkpoint, less the
// look-back of the stamp it pages on), the end each page reaches, and the checkpoint written with a page.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/orm/orm.h"

namespace kov::sync::engine::pulling {

// A keyset position: a row's stamp, then its uuid.
struct Key {
  orm::Timestamp stamp;
  std::string uuid;
  bool operator<(const Key& other) const {
    return stamp != other.stamp ? stamp < other.stamp : uuid < other.uuid;
  }
};

// Where a table's read starts and what it holds already, by the rule of the stamp it pages on.
struct Position {
  bool by_arrival = false;
  std::optional<Key> held;  // the stored checkpoint: rows at or before it are read again
  std::optional<std::string> cursor_ts, cursor_uuid;
};

Position start_position(orm::Session& session, const std::string& store_uuid, const std::string& table,
                        bool by_arrival, bool force_full, std::chrono::seconds look_back);

// A page's keyset position: its last row as the cloud sent it, applied or not, with the stamp it
// reached. A page whose last row cannot give it is refused whole.
struct PageEnd {
  Position next;
  Key reached;
};

PageEnd page_end(const std::string& table, const Position& position, const nlohmann::json& page);

// Whether a row read again behind the checkpoint `held` (a position on `key_column`, the arrival stamp
// or `last_updated`) is one the till holds already: its local copy carries the same `last_updated` or a
// newer one. A row past the checkpoint, one without a local copy and one whose stamps cannot be read
// are not.
bool already_held(orm::Session& session, const orm::Table& model, const nlohmann::json& row, const Key& held,
                  const char* key_column);

// A written page's checkpoint: the position it reached (never moving back), and the moment it was
// checked.
void write_checkpoint(orm::Session& session, const std::string& store_uuid, const std::string& table,
                      const Position& position, const Key& reached);

// The position after a written page; the checkpoint never moves back.
void move_past(Position& position, const PageEnd& end);

}  // namespace kov::sync::engine::pulling
