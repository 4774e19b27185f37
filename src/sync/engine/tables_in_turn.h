// Tables in turn: the tables of a whole pull pulled one after another, the first pages of the next few
// asked for while one is written, and the second tries after them (refused rows, remembered rows).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "cloud_client/supabase_client.h"
#include "platform/orm/orm.h"
#include "sync/engine/checkpoints_aside.h"
#include "sync/engine/pull.h"
#include "sync/engine/pull_rows.h"
#include "sync/engine/table_pull.h"

namespace kov::sync::engine::pulling {

// How many tables after the one being written have their first pages asked for already, and how many.
inline constexpr std::size_t kTablesAsked = 6;
inline constexpr std::size_t kPrimedPages = 3;

// The tables of a pull of several, each pulled in its turn, the first pages of the next few asked for
// while one is written. A table whose pull cannot be set up early is set up again in its turn, which
// then meets the error where a pull of that table alone would.
class TablesInTurn {
 public:
  TablesInTurn(cloud_client::SupabaseClient& client, orm::Session& session,
               const std::vector<const orm::Table*>& models, const std::string& store_uuid, bool force_full,
               Deferred* deferred, const PullBatching& batching, CheckpointsAside& checkpoints)
      : client_(client),
        session_(session),
        models_(models),
        store_uuid_(store_uuid),
        force_full_(force_full),
        deferred_(deferred),
        batching_(batching),
        checkpoints_(checkpoints),
        pulls_(models.size()) {}

  // Pulls table `i` (in the order of the models), after asking for the first pages of the next ones.
  PullResult pull(std::size_t i);

 private:
  std::unique_ptr<TablePull> open(std::size_t i);

  cloud_client::SupabaseClient& client_;
  orm::Session& session_;
  const std::vector<const orm::Table*>& models_;
  const std::string& store_uuid_;
  const bool force_full_;
  Deferred* const deferred_;
  const PullBatching& batching_;
  CheckpointsAside& checkpoints_;
  std::vector<std::unique_ptr<TablePull>> pulls_;
};

// The second and last try of the refused rows, in the order they came, in one transaction: by now
// the rows they refer to have been pulled, whatever their table's place in the order. A row refused
// again is remembered for the next cycles.
void apply_deferred(orm::Session& session, const std::string& store_uuid, const Deferred& deferred,
                    PullResult& total);

// Each remembered row of the store, read again from the cloud by uuid and applied by the pull's rules
// (held back again while a local change of it waits for the push). A row that applies is forgotten, so
// is one the cloud no longer holds; one that fails again counts one more try. Only rows remembered
// before `cycle_start` are tried: those of this cycle have just failed. Never throws: a cloud that
// cannot be read leaves every row remembered for the next cycle.
void retry_remembered(cloud_client::SupabaseClient& client, orm::Session& session, const std::string& store_uuid,
                      const std::vector<const orm::Table*>& models, orm::Timestamp cycle_start,
                      PullResult& total);

}  // namespace kov::sync::engine::pulling
