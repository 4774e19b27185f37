// Transfers between the branches of a store, one product or a batch, called without a server.
#include "services/stock/transfer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "stock_operation_test.h"

namespace kov::testing {
namespace {

namespace stock = services::stock;
using services::RefusalKind;

// Runs the transfer operations directly against the fixture's database and checks the ledger rows
// they leave behind. Products and movements are seeded through short sessions of their own, the
// operation runs on the fixture's session or, in the race, on one session per thread, and
// movements are read back through a new session, so those checks see committed rows. The cached
// stock and the ledger are often seeded apart, which shows that a transfer is decided by the
// sending branch's movements and not by the product's cached figure.
class TransferOperation : public StockOperationTest {
 protected:
  stock::Transfer transfer(const std::string& product, double quantity, const std::string& to = kAnnex) {
    stock::Transfer t;
    t.product_uuid = product;
    t.to_branch_uuid = to;
    t.quantity = quantity;
    return t;
  }
};

// The cache says 10 while the ledger sums to 12 over both branches. The cache must still read 10
// afterwards, so a transfer that recalculated it from the ledger, or took the 4 off it, would fail
// here.
TEST_F(TransferOperation, WritesAPairOfMovementsAndLeavesTheCachedStock) {
  const std::string p = stocked("Rice", 10);
  movement(p, 10);
  movement(p, 2, kAnnex);
  const auto out = stock::transfer_stock(session(), actor(), transfer(p, 4));
  ASSERT_TRUE(out) << out.refusal().message;
  EXPECT_EQ(out->destination_name, "Annex");
  EXPECT_EQ(out->product_name, "Rice");
  EXPECT_DOUBLE_EQ(product(p)->stock, 10);
  const auto ms = movements(p);
  // Two seeded movements plus the new pair. The size is asserted because the next lines index
  // positions 2 and 3, and the pair comes last as movements are read oldest first.
  ASSERT_EQ(ms.size(), 4u);
  const auto& from = *ms[2];
  const auto& to = *ms[3];
  EXPECT_EQ(from.movement_type, "transfer_out");
  EXPECT_DOUBLE_EQ(*from.quantity, -4);
  EXPECT_DOUBLE_EQ(*from.previous_stock, 10);
  EXPECT_DOUBLE_EQ(*from.current_stock, 6);
  EXPECT_EQ(from.branch_uuid, std::optional<std::string>(kBranch));
  EXPECT_EQ(to.movement_type, "transfer_in");
  // The incoming row's snapshots follow the receiving branch: Annex held 2 and gets 4, so 2
  // becomes 6. The sender separately goes from 10 to 6.
  EXPECT_DOUBLE_EQ(*to.previous_stock, 2);
  EXPECT_DOUBLE_EQ(*to.current_stock, 6);
  EXPECT_EQ(to.branch_uuid, std::optional<std::string>(kAnnex));
  // Both rows carry both ends of the route, so either one alone tells where the goods came from
  // and went, while branch_uuid differs and says whose stock the row changes.
  for (const auto* m : {&from, &to}) {
    EXPECT_EQ(m->from_branch_uuid, std::optional<std::string>(kBranch));
    EXPECT_EQ(m->to_branch_uuid, std::optional<std::string>(kAnnex));
    EXPECT_EQ(m->notes, std::optional<std::string>("Inter-branch transfer"));
    EXPECT_EQ(m->created_by, std::optional<std::string>(kActorUser));
    EXPECT_EQ(m->device_uuid, std::optional<std::string>(kDevice));
  }
}

// Each case breaks one rule and is otherwise a transfer of 1 that the branch's 3 would cover. The
// last asks for 3.5, which the cached 10 would allow but the ledger's 3 does not. A branch of
// another store gets the same answer as one that does not exist.
TEST_F(TransferOperation, RefusalsWriteNothing) {
  const std::string p = stocked("Rice", 10);
  movement(p, 3);
  auto short_reason = transfer(p, 1);
  short_reason.reason_type = "Other";
  short_reason.custom_reason = "too short";
  const struct {
    stock::Transfer input;
    RefusalKind kind;
    std::string message;
  } cases[] = {
      {short_reason, RefusalKind::invalid,
       "For \"Other\" reasons, please provide a detailed explanation (min 30 characters)."},
      {transfer(p, 1, ""), RefusalKind::invalid, "Please select a destination branch."},
      {transfer(p, 0), RefusalKind::invalid, "Transfer quantity must be greater than 0."},
      {transfer(p, 1, kBranch), RefusalKind::invalid, "Cannot transfer to the same branch."},
      {transfer(p, 1, kElsewhere), RefusalKind::not_found, "Invalid destination branch."},
      {transfer(p, 1, "no-such-branch"), RefusalKind::not_found, "Invalid destination branch."},
      {transfer(p, 3.5), RefusalKind::conflict, "Insufficient stock. Available: 3.0, Required: 3.5"},
  };
  // The cases share one session, so a refusal must also leave it fit for the next call.
  for (const auto& c : cases) {
    const auto out = stock::transfer_stock(session(), actor(), c.input);
    ASSERT_FALSE(out) << c.message;
    EXPECT_EQ(out.refusal().kind, c.kind) << c.message;
    EXPECT_EQ(out.refusal().message, c.message);
  }
  EXPECT_EQ(movements(p).size(), 1u);
}

// All 10 pieces lie in Annex, so the actor's own branch has no movements at all. Neither the
// cached 10 nor Annex's stock may stand in for it. The texts are compared exactly: 0 for a branch
// without movements, 0.0 for an actor without a branch.
TEST_F(TransferOperation, ABranchWithoutLedgerOrAnActorWithoutBranchHasNothingToSend) {
  const std::string p = stocked("Rice", 10);
  movement(p, 10, kAnnex);
  auto no_branch = actor();
  no_branch.branch_uuid.reset();
  const struct {
    services::Actor who;
    std::string message;
  } cases[] = {{actor(), "Insufficient stock. Available: 0, Required: 1.0"},
               {no_branch, "Insufficient stock. Available: 0.0, Required: 1.0"}};
  for (const auto& c : cases) {
    const auto out = stock::transfer_stock(session(), c.who, transfer(p, 1));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.refusal().message, c.message);
  }
}

TEST_F(TransferOperation, ReadsTheSourceStockUnderTheWriteLock) {
  const std::string p = stocked("Rice", 10);
  movement(p, 5);
  // Loads the product into the session that the transfer will use, with 5 in the branch. The next
  // movement is committed through another session and leaves 1, so a transfer of 2 passes on the
  // earlier reading and is refused only on a new one.
  ASSERT_DOUBLE_EQ(session().get<models::Product>(orm::Value(p))->get_branch_stock(session(), kBranch), 5);
  movement(p, -4);  // another till's sale since the copy was read
  const auto out = stock::transfer_stock(session(), actor(), transfer(p, 2));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.refusal().message, "Insufficient stock. Available: 1.0, Required: 2.0");
}

// Two tills' transfers of most of one branch's stock: the second waits for the first's lock, then
// sees its movements and is refused.
TEST_F(TransferOperation, RacingTransfersNeverOverdraw) {
  // Either transfer of 6 fits into 8, but both together need 12. Without the lock both could read
  // 8 and the branch would end at -4.
  const std::string p = stocked("Oil", 8);
  movement(p, 8);
  std::atomic<int> successes{0};
  // Each thread opens its own session, so the two contend in the database instead of sharing one
  // transaction.
  const auto transfer_six = [&] {
    auto own = open_session();
    if (stock::transfer_stock(*own, actor(), transfer(p, 6))) ++successes;
  };
  std::thread a(transfer_six);
  std::thread b(transfer_six);
  a.join();
  b.join();
  EXPECT_EQ(successes.load(), 1);
  auto s = open_session();
  auto fresh = s->get<models::Product>(orm::Value(p));
  // Read through a session opened after both threads have ended: 8 - 6 leaves 2 here and Annex
  // holds the 6 of the one transfer that went through.
  EXPECT_DOUBLE_EQ(fresh->get_branch_stock(*s, std::string(kBranch)), 2);
  EXPECT_DOUBLE_EQ(fresh->get_branch_stock(*s, std::string(kAnnex)), 6);
}

// The actor's own branch and the other store's branch are in the database too and must not be
// listed. An actor without a store gets an empty list, not every store's branches.
TEST_F(TransferOperation, DestinationsAreTheStoresOtherUndeletedBranches) {
  add_branch("88888888-8888-4888-8888-888888888888", kStore, "Basement");
  auto names = [&](const services::Actor& who) {
    std::vector<std::string> out;
    for (const auto& b : stock::transfer_destinations(session(), who)) out.push_back(b->name.value_or(""));
    return out;
  };
  EXPECT_EQ(names(actor()), (std::vector<std::string>{"Annex", "Basement"}));
  auto no_store = actor();
  no_store.store_uuid.reset();
  EXPECT_TRUE(names(no_store).empty());
}

TEST_F(TransferOperation, BatchMovesEveryLineOrNone) {
  const std::string rice = stocked("Rice", 10), tea = stocked("Tea", 10),
                    foreign = stocked("Salt", 9, 1.0, kOtherStore);
  movement(rice, 10);
  movement(tea, 1);
  const auto line = [](const std::string& p, double q) {
    return stock::BulkTransferLine{p, q, std::nullopt};
  };

  // Rice alone would pass, as 2 of 10 are asked for. Tea has 1 in the ledger against the 5 wanted,
  // so the whole batch is refused and Rice keeps just its seeded movement.
  const auto short_batch =
      stock::transfer_stock_bulk(session(), actor(), kAnnex, {line(rice, 2), line(tea, 5)});
  ASSERT_FALSE(short_batch);
  EXPECT_EQ(short_batch.refusal().kind, RefusalKind::conflict);
  EXPECT_EQ(short_batch.refusal().message, "Insufficient stock for Tea. Available: 1.0");
  EXPECT_EQ(movements(rice).size(), 1u);

  // The third field carries the error text of a line that could not be read. Such a line raises an
  // exception instead of a refusal, and the good Rice line before it must not be written either.
  const auto malformed =
      stock::BulkTransferLine{std::nullopt, 0, std::string("each transfer must be an object")};
  EXPECT_THROW(stock::transfer_stock_bulk(session(), actor(), kAnnex, {line(rice, 2), malformed}),
               std::invalid_argument);
  EXPECT_EQ(movements(rice).size(), 1u);

  // A line with quantity 0, one for another store's product and one without a product are passed
  // over without failing the batch. Only Rice counts, giving 1 seeded movement plus its pair, 3 in
  // all.
  const auto out = stock::transfer_stock_bulk(session(), actor(), kAnnex,
                                              {line(rice, 2), line(tea, 0), line(foreign, 1),
                                               stock::BulkTransferLine{std::nullopt, 3, std::nullopt}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->count, 1);
  EXPECT_EQ(out->destination_name, "Annex");
  ASSERT_EQ(movements(rice).size(), 3u);
  EXPECT_EQ(movements(rice)[1]->reference_type, std::optional<std::string>("bulk_transfer"));
  EXPECT_EQ(movements(rice)[1]->notes, std::optional<std::string>("Bulk transfer of 2.0 Piece to Annex"));
  EXPECT_TRUE(movements(foreign).empty());
}

// Unlike a single transfer, a batch answers an unknown destination with the kind invalid, not
// not_found. The first three cases carry a Rice line that the stock covers, so the destination
// alone decides; the last has a good destination but no line with a quantity above 0.
TEST_F(TransferOperation, BatchRefusals) {
  const std::string rice = stocked("Rice", 10);
  movement(rice, 10);
  const std::vector<stock::BulkTransferLine> lines = {{rice, 1, std::nullopt}};
  const struct {
    std::string to;
    std::vector<stock::BulkTransferLine> lines;
    RefusalKind kind;
    std::string message;
  } cases[] = {
      {"no-such-branch", lines, RefusalKind::invalid, "Invalid destination branch."},
      {kBranch, lines, RefusalKind::invalid, "Cannot transfer to the current branch"},
      {kElsewhere, lines, RefusalKind::invalid, "Invalid destination branch."},
      {kAnnex, {{rice, 0, std::nullopt}}, RefusalKind::invalid, "No valid items targeted for transfer"},
  };
  for (const auto& c : cases) {
    const auto out = stock::transfer_stock_bulk(session(), actor(), c.to, c.lines);
    ASSERT_FALSE(out) << c.message;
    EXPECT_EQ(out.refusal().kind, c.kind) << c.message;
    EXPECT_EQ(out.refusal().message, c.message);
  }
  EXPECT_EQ(movements(rice).size(), 1u);
}

}  // namespace
}  // namespace kov::testing
