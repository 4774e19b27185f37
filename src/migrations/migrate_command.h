// The `kovrinda-migrate` command: the migration tool's commands against a till's encrypted database
// (upgrade, downgrade, current, history, heads, revision), and the operator tools beside them (the
// console relocation and the stock-ledger rebuild).
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "platform/migrate/revision.h"
#include "platform/sys/machine_facts.h"
#include "platform/sys/random.h"

namespace kov::migrations {

struct MigrateCommandContext {
  const migrate::History* history = nullptr;  // the product's history when not set
  sys::MachineFacts* facts = nullptr;
  sys::Random* random = nullptr;
};

// args without the program name. Returns the exit status: 0 done, 1 failed, 2 wrong use.
int migrate_main(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
                 const MigrateCommandContext& context = {});

}  // namespace kov::migrations
