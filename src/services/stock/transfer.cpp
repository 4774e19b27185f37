/*
 * Moves stock between the branches of a store by adding ledger movements in pairs, one leaving the
 * source and one entering the destination. The single and the bulk transfer both settle the
 * destination first, then open a write turn, read the source stock under it, add their pairs and
 * commit once at the end. A return or throw before that commit leaves the ledger as it was. The
 * remaining functions supply the reasons, destinations and past transfers to choose from or show.
 */
#include "services/stock/transfer.h"

#include <stdexcept>

#include "models/catalogue.h"
#include "models/rule_text.h"
#include "platform/text/said.h"
#include "services/stock/ledger.h"
#include "services/stock/live.h"
#include "services/transaction.h"

namespace kov::services::stock {
namespace {

using models::Product;
using models::StockMovement;

// An undeleted branch of the actor's store (inactive allowed), or null.
std::shared_ptr<models::Branch> valid_destination(orm::Session& session, const Actor& actor,
                                                  const std::string& uuid) {
  auto branch = session.get<models::Branch>(orm::Value(uuid));
  if (!branch || branch->deleted.value_or(false)) return nullptr;
  // An actor without a store has no valid destination, so both transfers refuse such an actor
  // before taking the write lock.
  if (!actor.store_uuid || branch->store_uuid != *actor.store_uuid) return nullptr;
  return branch;
}

// A branch stock as the refusals quote it: 0.0 without a branch, 0 for a branch without movements.
std::string stock_text(orm::Session& session, const Product& product,
                       const std::optional<std::string>& branch, double stock) {
  if (!branch) return "0.0";
  if (!branch_has_stock_history(session, product.uuid, branch)) return "0";
  return models::rules::shortest(stock);
}

// The two movements of one transfer; the source stock is the caller's reading.
void add_transfer_pair(orm::Session& session, const Actor& actor, Product& product,
                       const std::string& to_branch, double quantity, double source_stock,
                       const std::string& reference_type, const std::string& notes) {
  const std::optional<std::string> from = non_empty(actor.branch_uuid);
  // Both rows carry the same from and to branches, while branch_uuid names the one whose stock the
  // row changes. The sign is in q: moving 5 from a branch holding 12 to one holding 3 gives -5 (12
  // to 7) and +5 (3 to 8), so the pair sums to zero.
  const auto make = [&](const std::optional<std::string>& branch, double q, const char* type,
                        double previous) {
    auto m = std::make_shared<StockMovement>();
    m->store_uuid = actor.store_uuid;
    m->device_uuid = actor.device_uuid;
    m->branch_uuid = branch;
    m->product_uuid = product.uuid;
    m->quantity = q;
    m->movement_type = type;
    m->from_branch_uuid = from;
    m->to_branch_uuid = to_branch;
    m->reference_type = reference_type;
    m->notes = notes;
    m->created_by = actor.user_uuid;
    m->previous_stock = previous;
    m->current_stock = previous + q;
    return m;
  };
  session.add(make(from, -quantity, "transfer_out", source_stock));
  // The outgoing row is already in the session, but it belongs to another branch: both callers
  // refuse a destination equal to the source.
  const double destination_stock = product.get_branch_stock(session, to_branch);
  session.add(make(to_branch, quantity, "transfer_in", destination_stock));
}

}  // namespace

const std::vector<std::string>& transfer_reasons() {
  // Built once and kept for the life of the program, so the returned reference stays valid.
  // transfer_stock compares against the literal "Other", so that entry must keep the same spelling
  // in both places.
  static const std::vector<std::string> reasons = {"Inter-branch transfer", "Restock Request",
                                                   "Weekly Supply", "Emergency Transfer", "Other"};
  return reasons;
}

std::vector<std::shared_ptr<models::Branch>> transfer_destinations(orm::Session& session,
                                                                   const Actor& actor) {
  if (!actor.store_uuid) return {};
  auto query = session.query<models::Branch>().where(std::string("store_uuid = :s AND ") + kLiveRow,
                                                     {{"s", *actor.store_uuid}});
  // The actor's own branch is left out because a transfer to it would be refused; an actor without
  // a branch is offered the whole list.
  if (const auto own = non_empty(actor.branch_uuid)) query.where("uuid <> :b", {{"b", *own}});
  return query.order_by("name").all();
}

std::vector<std::shared_ptr<StockMovement>> transfer_history(orm::Session& session,
                                                             const std::string& product_uuid) {
  // The limit counts rows, not transfers: ten rows are five complete pairs. Rows with the same
  // created_at are ordered by rowid, the later written first. Single and bulk transfers both
  // appear, since the filter is on the movement type and not on reference_type.
  return session.query<StockMovement>()
      .where(std::string("product_uuid = :p AND movement_type IN ('transfer_out', 'transfer_in') AND ") +
                 kLiveRow,
             {{"p", product_uuid}})
      .order_by("created_at DESC, rowid DESC")
      .limit(10)
      .all();
}

Outcome<TransferResult> transfer_stock(orm::Session& session, const Actor& actor, const Transfer& input) {
  const std::optional<std::string> source = non_empty(actor.branch_uuid);
  // The chosen reason becomes the notes of both movements, unless it is "Other", when the custom
  // text takes its place.
  std::string notes = input.reason_type;
  if (input.reason_type == "Other") {
    if (input.custom_reason.size() < 30)
      return refuse("For \"Other\" reasons, please provide a detailed explanation (min 30 characters).");
    notes = input.custom_reason;
  }
  if (input.to_branch_uuid.empty()) return refuse("Please select a destination branch.");
  if (input.quantity <= 0) return refuse("Transfer quantity must be greater than 0.");
  if (source && input.to_branch_uuid == *source) return refuse("Cannot transfer to the same branch.");
  auto destination = valid_destination(session, actor, input.to_branch_uuid);
  if (!destination) return refuse(RefusalKind::not_found, "Invalid destination branch.");
  // The write lock is taken before the stock is read: a second transfer waits and then sees this
  // one's movements.
  WriteTurn turn(session);
  auto product = session.get<Product>(orm::Value(input.product_uuid));
  if (!product) {
    return refuse(RefusalKind::not_found, "Product not found.");
  }
  const double source_stock = product->get_branch_stock(session, source);
  // A transfer may empty the branch: with 5 in stock, 5 passes and leaves 0, while 6 is refused.
  if (source_stock < input.quantity) {
    return refuse(RefusalKind::conflict,
                  "Insufficient stock. Available: " + stock_text(session, *product, source, source_stock) +
                      ", Required: " + models::rules::shortest(input.quantity));
  }
  add_transfer_pair(session, actor, *product, input.to_branch_uuid, input.quantity, source_stock,
                    "branch_transfer", notes);
  turn.commit();
  return TransferResult{input.quantity, product->name.value_or(""), destination->name.value_or("")};
}

Outcome<BulkTransferResult> transfer_stock_bulk(orm::Session& session, const Actor& actor,
                                                const std::string& to_branch_uuid,
                                                const std::vector<BulkTransferLine>& lines) {
  const std::optional<std::string> source = non_empty(actor.branch_uuid);
  if (source && to_branch_uuid == *source) return refuse("Cannot transfer to the current branch");
  auto destination = valid_destination(session, actor, to_branch_uuid);
  if (!destination) return refuse("Invalid destination branch.");
  const std::string destination_name = destination->name.value_or("");
  // One turn spans the whole loop, so the request is stored entirely or not at all, and no other
  // writer changes a stock between its check and the commit.
  WriteTurn turn(session);
  int count = 0;
  for (const BulkTransferLine& line : lines) {
    // Tested before the skips below, so a malformed line ends the whole request even when its
    // quantity is zero.
    if (line.malformed) throw text::InputError(*line.malformed);
    // Lines that name nothing to move are passed over without failing the others, as are unknown
    // or deleted products and those of another store.
    if (line.quantity <= 0 || !line.product_uuid) continue;
    auto product = session.get<Product>(orm::Value(*line.product_uuid));
    if (!product || product->deleted.value_or(false)) continue;
    // The actor's store is known here, as valid_destination needs it; a legacy product without a
    // store passes.
    if (product->store_uuid && actor.store_uuid && *product->store_uuid != *actor.store_uuid) continue;
    const double source_stock = product->get_branch_stock(session, source);
    if (source_stock < line.quantity) {
      // One short line refuses the whole request: if the third line fails, the pairs added for the
      // first two are not committed either.
      return refuse(RefusalKind::conflict,
                    "Insufficient stock for " + product->name.value_or("") +
                        ". Available: " + stock_text(session, *product, source, source_stock));
    }
    add_transfer_pair(session, actor, *product, to_branch_uuid, line.quantity, source_stock, "bulk_transfer",
                      "Bulk transfer of " + models::rules::shortest(line.quantity) + " " +
                          product->base_unit.value_or("") + " to " + destination_name);
    ++count;
  }
  // Reached with zero when the list is empty or each line was skipped. The count is of lines, so a
  // product listed twice counts twice.
  if (count == 0) {
    return refuse("No valid items targeted for transfer");
  }
  turn.commit();
  return BulkTransferResult{count, destination_name};
}

}  // namespace kov::services::stock
