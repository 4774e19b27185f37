// A small schema history with two heads, for the tests of the migration tool (platform/migrate/) and of
// the migration environment (migrate/): a1 (base) creates `item` and `line` (lines cascade with their
// item), b2 rebuilds `item` (drops `legacy`, makes `name` required, adds `price`), c3 follows a1 too and
// creates `tag`.
#pragma once

#include "platform/migrate/revision.h"

namespace kov::migrate_testing {

using migrate::AlterColumn;
using migrate::BatchOperations;
using migrate::Column;
using migrate::Operations;

// Written out by hand, so it must follow a1's create_table and create_index below: b2's offline
// upgrade takes this as the table it starts from.
inline migrate::TableShape item_shape_after_a1() {
  migrate::TableShape s;
  s.columns = {Column("id", "VARCHAR(36)").primary(), Column("name", "VARCHAR(50)"),
               Column("legacy", "TEXT")};
  s.indexes = {migrate::Index("ix_item_name", {"name"})};
  return s;
}

// The starting point of b2's offline downgrade. The index is listed again because b2 leaves
// ix_item_name alone; a change to b2's upgrade has to be repeated here.
inline migrate::TableShape item_shape_after_b2() {
  migrate::TableShape s;
  s.columns = {Column("id", "VARCHAR(36)").primary(),
               Column("name", "VARCHAR(50)").not_null().with_default("''"),
               Column("price", "NUMERIC(10,2)").with_default("0")};
  s.indexes = {migrate::Index("ix_item_name", {"name"})};
  return s;
}

// `down` lists the parents: empty for the base a1, {"a1"} for both b2 and c3, which is what gives
// the history two heads.
inline migrate::Revision revision(std::string id, std::vector<std::string> down, std::string message,
                                  std::function<void(Operations&)> up,
                                  std::function<void(Operations&)> back) {
  migrate::Revision r;
  r.revision = std::move(id);
  r.down_revision = std::move(down);
  r.message = std::move(message);
  r.upgrade = std::move(up);
  r.downgrade = std::move(back);
  return r;
}

inline migrate::History two_head_history() {
  migrate::History h;
  h.add(revision(
      "a1", {}, "items and lines",
      [](Operations& ops) {
        ops.create_table("item", {Column("id", "VARCHAR(36)").primary(), Column("name", "VARCHAR(50)"),
                                  Column("legacy", "TEXT")});
        // Created after `item`, which its foreign key refers to.
        ops.create_table("line",
                         {Column("id", "INTEGER").auto_increment(),
                          Column("item_id", "VARCHAR(36)").not_null().refers_to("item", "id", "CASCADE"),
                          Column("qty", "INTEGER")});
        ops.create_index("ix_item_name", "item", {"name"});
      },
      [](Operations& ops) {
        // The referring table goes first, so no foreign key is left pointing at a dropped `item`.
        // The index needs no step of its own, as it goes with its table.
        ops.drop_table("line");
        ops.drop_table("item");
      }));
  h.add(revision(
      "b2", {"a1"}, "item price",
      [](Operations& ops) {
        // Only an offline run passes the shape written out above; otherwise the last argument is
        // nullopt.
        ops.batch_alter_table(
            "item",
            [](BatchOperations& b) {
              b.drop_column("legacy");
              // The default comes with the NOT NULL, so an insert that leaves out the name is
              // still accepted.
              b.alter_column("name", AlterColumn().set_nullable(false).set_default("''"));
              b.add_column(Column("price", "NUMERIC(10,2)").with_default("0"));
            },
            ops.offline() ? std::optional(item_shape_after_a1()) : std::nullopt);
      },
      [](Operations& ops) {
        ops.batch_alter_table(
            "item",
            [](BatchOperations& b) {
              b.drop_column("price");
              b.alter_column("name", AlterColumn().set_nullable(true).drop_default());
              // Brings back the column but not its former contents, which the upgrade dropped for
              // good.
              b.add_column(Column("legacy", "TEXT"));
            },
            ops.offline() ? std::optional(item_shape_after_b2()) : std::nullopt);
      }));
  // Names a1 and not b2 as its parent, so upgrading to either head alone leaves the other's change
  // out.
  h.add(revision(
      "c3", {"a1"}, "tags",
      [](Operations& ops) {
        ops.create_table("tag", {Column("id", "INTEGER").primary(), Column("label", "TEXT")});
      },
      [](Operations& ops) { ops.drop_table("tag"); }));
  return h;
}

}  // namespace kov::migrate_testing
