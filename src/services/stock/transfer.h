// Moving stock between the branches of a store: one product from the page, or a batch from the JSON
// screen. A transfer writes a pair of movements (out of the actor's branch, into the destination) and
// leaves the product's cached stock alone, since the store's total does not change. The actor's
// branch is the user's own (none when the user has none) and its store the user's; both are checked
// under the write lock so two transfers cannot spend the same stock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/stock_sales.h"
#include "models/tenancy.h"
#include "platform/orm/orm.h"
#include "services/actor.h"
#include "services/outcome.h"

namespace kov::services::stock {

// The reasons the transfer page offers; "Other" asks for a written explanation.
const std::vector<std::string>& transfer_reasons();

// Undeleted branches of the actor's store other than the actor's own (inactive ones included), by
// name; none when the actor has no store.
std::vector<std::shared_ptr<models::Branch>> transfer_destinations(orm::Session& session, const Actor& actor);
// The product's ten newest live transfer movements.
std::vector<std::shared_ptr<models::StockMovement>> transfer_history(orm::Session& session,
                                                                     const std::string& product_uuid);

struct Transfer {
  std::string product_uuid;
  std::string to_branch_uuid;  // trimmed
  double quantity = 0.0;       // a finite number
  std::string reason_type = "Inter-branch transfer";
  std::string custom_reason;  // trimmed; the notes when the reason is "Other"
};
struct TransferResult {
  double quantity = 0.0;
  std::string product_name;
  std::string destination_name;
};
// Refusals: invalid for a missing or short explanation, destination or quantity and for the
// actor's own branch; not_found for a destination that is no undeleted branch of the store ("Invalid
// destination branch."); conflict when the source branch holds less than the quantity
// ("Insufficient stock. Available: …, Required: …"). Errors propagate after a rollback.
Outcome<TransferResult> transfer_stock(orm::Session& session, const Actor& actor, const Transfer& input);

// One line of a batch as the screen sent it. A line the screen sent malformed carries why; the batch
// fails with that text when it reaches the line (std::invalid_argument), as lines before it may
// already have refused the batch.
struct BulkTransferLine {
  std::optional<std::string> product_uuid;  // none when not a text: the line is skipped
  double quantity = 0.0;                    // a line of zero or less is skipped
  std::optional<std::string> malformed;
};
struct BulkTransferResult {
  int count = 0;
  std::string destination_name;
};
// Transfers every line in one transaction, skipping lines without a live product of the store.
// Refusals (nothing written): invalid for the actor's own branch ("Cannot transfer to the current
// branch"), a destination that is not a live branch of the actor's store, or no branch at all ("Invalid
// destination branch."), or a batch with nothing to move ("No valid items targeted for transfer");
// conflict for a short line ("Insufficient stock for <name>. Available: …").
Outcome<BulkTransferResult> transfer_stock_bulk(orm::Session& session, const Actor& actor,
                                                const std::string& to_branch_uuid,
                                                const std::vector<BulkTransferLine>& lines);

}  // namespace kov::services::stock
