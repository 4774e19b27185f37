// The ten listener registrations: their order, the order in which a session fires them (recorded by
// an observer), and what the bodies built so far do to rows.
#include <string>
#include <vector>

#include "model_test_support.h"

namespace kov::testing {
namespace {

namespace orm = kov::orm;
using nlohmann::json;

// The table below fixes number, event, target and handler for each position, so moving or
// inserting a registration means changing it here as well.
TEST(ListenerRegistrations, TenInTheirOrder) {
  struct Expected {
    const char* event;
    const char* target;
    const char* handler;
  };
  const Expected expected[] = {
      {"before_update", models::kSyncTag, "receive_before_update"},
      {"before_insert", models::kSyncTag, "receive_before_insert"},
      {"before_insert", models::kTenantTag, "ensure_tenant_device_branch_uuids"},
      {"before_insert", "stock_movement", "stock_movement_before_insert"},
      {"before_update", "stock_movement", "stock_movement_before_update"},
      {"set", "sale.balance", "balance_changed"},
      {"before_commit", "session", "before_commit"},
      {"before_flush", "session", "enhanced_before_flush_handler"},
      {"after_flush", "session", "enhanced_after_flush_handler"},
      {"after_rollback", "session", "enhanced_after_rollback_handler"},
  };
  const auto& got = models::listener_registrations();
  // An assertion rather than an expectation: with a longer list the loop would index past the end
  // of expected.
  ASSERT_EQ(got.size(), std::size(expected));
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Numbers count from one: the entry at index 0 carries 1 and the entry at index 9 carries 10.
    // The failure messages print the same i + 1.
    EXPECT_EQ(got[i].number, static_cast<int>(i + 1));
    EXPECT_EQ(got[i].event, expected[i].event) << i + 1;
    EXPECT_EQ(got[i].target, expected[i].target) << i + 1;
    EXPECT_EQ(got[i].handler, expected[i].handler) << i + 1;
  }
}

// A session whose listeners report each firing as "handler" or "handler:table".
class FiringOrder : public ModelTest {
 protected:
  // The tenant rows and the product are committed through the plain session before the recording
  // one is opened. fired_ therefore starts empty, and the second connection can see the product
  // that movement() refers to.
  void SetUp() override {
    ModelTest::SetUp();
    add_tenant_rows();
    product_ = add_product("SKU-1");
    session().commit();
    // Session-level events pass no record and are noted by handler name alone; row events add the
    // table, as in "receive_before_insert:store".
    recorded_ = open_session([this](std::string_view handler, const orm::Record* record) {
      fired_.push_back(std::string(handler) + (record ? ":" + record->table().name() : ""));
    });
  }
  // Handing the list over also empties it, so each expectation covers just the firings since the
  // previous take().
  std::vector<std::string> take() { return std::exchange(fired_, {}); }

  // Builds a movement without adding it to a session. Both snapshots are set and agree with the
  // quantity (0 + 5 = 5), so it is accepted as it stands; tests spoil one field to provoke a
  // refusal.
  std::shared_ptr<models::StockMovement> movement() {
    auto m = std::make_shared<models::StockMovement>();
    m->product_uuid = product_->uuid;
    m->quantity = 5;
    m->movement_type = "restock";
    m->previous_stock = 0;
    m->current_stock = 5;
    return m;
  }

  std::shared_ptr<models::Product> product_;
  std::vector<std::string> fired_;
  // Declared after fired_ and so destroyed before it, because this session's observer writes into
  // that vector.
  std::unique_ptr<orm::Session> recorded_;
};

TEST_F(FiringOrder, InsertUpdateCommitAndRollback) {
  auto m = movement();
  recorded_->add(m);
  recorded_->flush();
  // Firing order is not registration order: ensure_tenant_device_branch_uuids is number 3 in the
  // list, yet it runs before receive_before_insert, number 2. The row listeners all run between
  // the two flush handlers.
  EXPECT_EQ(take(), (std::vector<std::string>{
                        "enhanced_before_flush_handler",
                        "ensure_tenant_device_branch_uuids:stock_movement",
                        "receive_before_insert:stock_movement",
                        "stock_movement_before_insert:stock_movement",
                        "enhanced_after_flush_handler",
                    }));

  // The deletion mark is a change the movement's update listener lets through, so the flush
  // completes and the whole sequence is seen. No tenant handler appears, since that one is
  // registered for inserts alone.
  m->deleted = true;
  recorded_->flush();
  EXPECT_EQ(take(), (std::vector<std::string>{
                        "enhanced_before_flush_handler",
                        "receive_before_update:stock_movement",
                        "stock_movement_before_update:stock_movement",
                        "enhanced_after_flush_handler",
                    }));

  auto user = std::make_shared<models::User>();
  user->username = "cashier";
  user->password_hash = "h";
  recorded_->add(user);
  // The flush has to come before the sale is built, because the sale needs user->uuid and the test
  // does not assign one. The take() after it discards the firings of this insert.
  recorded_->flush();
  take();
  auto sale = std::make_shared<models::Sale>();
  sale->user_uuid = user->uuid;
  sale->total = 100;
  recorded_->add(sale);
  // The set event fires at once, without waiting for a flush. Adding the sale and assigning total
  // directly leave no entry, so the list holds this one call.
  recorded_->set(*sale, "balance", orm::Value(40.0));
  EXPECT_EQ(take(), (std::vector<std::string>{"balance_changed:sale"}));
  EXPECT_TRUE(sale->financial_instrument_needs_update);

  recorded_->commit();
  const auto commit = take();
  ASSERT_FALSE(commit.empty());
  // Committing announces itself first and only then flushes the pending sale, so before_commit
  // precedes the flush handlers.
  EXPECT_EQ(commit.front(), "before_commit");
  EXPECT_EQ(commit[1], "enhanced_before_flush_handler");

  recorded_->add(movement());
  recorded_->flush();
  take();
  // The movement was flushed but not committed. Undoing it is reported once for the session, not
  // once per row.
  recorded_->rollback();
  EXPECT_EQ(take(), (std::vector<std::string>{"enhanced_after_rollback_handler"}));
}

// A store takes the handler registered for the sync tag but not the one for the tenant tag.
TEST_F(FiringOrder, TenantRootsGetOnlyTheInsertClock) {
  auto store = std::make_shared<models::Store>();
  store->name = "Second shop";
  recorded_->add(store);
  recorded_->flush();
  EXPECT_EQ(take(), (std::vector<std::string>{"enhanced_before_flush_handler", "receive_before_insert:store",
                                              "enhanced_after_flush_handler"}));
}

// ---- Bodies --------------------------------------------------------------------------------------

using Listeners = ModelTest;

TEST_F(Listeners, SignificantChangeStampsAndBumpsTheClock) {
  add_tenant_rows();
  auto p = add_product("SKU-1");
  session().commit();
  // The insert itself counts as the first change, so the device's counter starts at 1.
  EXPECT_EQ(p->vector_clock.json(), (json{{kDevice, 1}}));
  p->last_synced = models::utcnow();
  session().commit();
  EXPECT_TRUE(p->last_synced) << "a change to bookkeeping columns alone stamps nothing";
  EXPECT_EQ(p->vector_clock.json(), (json{{kDevice, 1}}));

  const auto before = *p->last_updated;
  // The price goes from 15 to 16, which is a significant change: the sync stamp is emptied and the
  // counter goes from 1 to 2.
  p->selling_price = 16.0;
  session().commit();
  EXPECT_FALSE(p->last_synced);
  // Not strictly greater, because two readings of the time may be equal.
  EXPECT_GE(*p->last_updated, before);
  EXPECT_EQ(p->vector_clock.json(), (json{{kDevice, 2}}));
  EXPECT_EQ(session().execute("SELECT vector_clock FROM product").at(0).at(0).as_text(),
            json({{kDevice, 2}}).dump());
}

TEST_F(Listeners, SyncOperationsKeepTheirOwnClockAndTimes) {
  add_tenant_rows();
  // Set before the product is added, so that its insert as well as the later update runs as a sync
  // operation.
  session().info()[models::kIsSyncOperation] = true;
  auto p = add_product("SKU-1");
  // The clock holds a peer's entry only. If either listener ran its usual course, an entry for
  // kDevice would show up beside it.
  p->vector_clock = models::MutableJSONDict::coerce("vector_clock", json{{"peer", 7}});
  const auto pulled = models::utcnow() - std::chrono::hours(1);
  p->last_updated = pulled;
  session().commit();
  p->selling_price = 20.0;
  // Set together with a price change, which outside a sync operation would have emptied it.
  p->last_synced = pulled;
  session().commit();
  EXPECT_EQ(p->vector_clock.json(), (json{{"peer", 7}}));
  EXPECT_EQ(p->last_updated, pulled);
  EXPECT_EQ(p->last_synced, pulled);
}

TEST_F(Listeners, SoftDeleteStampsItsTime) {
  add_tenant_rows();
  auto p = add_product("SKU-1");
  session().commit();
  // Marking the row fills deleted_at and taking the mark back empties it again, so the two fields
  // move together.
  p->deleted = true;
  session().commit();
  EXPECT_TRUE(p->deleted_at);
  p->deleted = false;
  session().commit();
  EXPECT_FALSE(p->deleted_at);
}

class StockMovementRules : public FiringOrder {};

TEST_F(StockMovementRules, MovementWithoutSnapshotsIsRefused) {
  auto m = movement();
  // Fixed by hand because the message checked below quotes it.
  m->uuid = "mmmmmmmm-0000-4000-8000-000000000000";
  // previous_stock is still 0, so one absent snapshot is enough for the refusal.
  m->current_stock.reset();
  recorded_->add(m);
  try {
    recorded_->flush();
    ADD_FAILURE() << "written without its snapshot";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()),
              "StockMovement mmmmmmmm-0000-4000-8000-000000000000 rejected: snapshots must be calculated.");
  }
  EXPECT_TRUE(recorded_->execute("SELECT uuid FROM stock_movement").empty());
}

TEST_F(StockMovementRules, StoredMovementIsImmutableOutsideSync) {
  auto m = movement();
  recorded_->add(m);
  recorded_->commit();
  // From 5 to 6; the message has to list this field and no other.
  m->quantity = 6;
  try {
    recorded_->commit();
    ADD_FAILURE() << "a stored movement was changed";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(
        std::string(e.what()),
        "🚫 StockMovement is IMMUTABLE. Attempted to modify forbidden fields: quantity. Create a REVERSAL or "
        "CORRECTION movement instead.");
  }
  EXPECT_EQ(recorded_->execute("SELECT quantity FROM stock_movement").at(0).at(0).as_real(), 5.0);

  // Continues from what the session returns for the key, not from m, which was assigned 6. The
  // next commit is meant to carry the deletion mark alone.
  auto fresh = recorded_->get<models::StockMovement>(m->uuid);
  fresh->deleted = true;
  EXPECT_NO_THROW(recorded_->commit()) << "soft delete is allowed";

  // The flag belongs to the session, not to one record, and lifts the rule for the column that was
  // refused above.
  recorded_->info()[models::kIsSyncOperation] = true;
  fresh->quantity = 7;
  EXPECT_NO_THROW(recorded_->commit()) << "synchronisation may write any column";
  EXPECT_EQ(recorded_->execute("SELECT quantity FROM stock_movement").at(0).at(0).as_real(), 7.0);
}

TEST_F(StockMovementRules, RelatedInstrumentIsTheNewestLiveReceivable) {
  auto user = std::make_shared<models::User>();
  user->username = "cashier";
  user->password_hash = "h";
  recorded_->add(user);
  recorded_->flush();
  auto sale = std::make_shared<models::Sale>();
  sale->user_uuid = user->uuid;
  sale->total = 100;
  recorded_->add(sale);
  recorded_->flush();
  EXPECT_EQ(sale->related_instrument(*recorded_), nullptr);

  // Links each instrument to the sale and never adds it to the session; the commit stores it
  // through the sale's collection. The update time is given explicitly, so the order does not
  // depend on when the rows were made.
  auto instrument = [&](const char* type, const char* updated, bool deleted) {
    auto fi = std::make_shared<models::FinancialInstrument>();
    fi->type = type;
    fi->amount = fi->outstanding_balance = 40;
    fi->start_date = orm::Date{std::chrono::year{2026}, std::chrono::month{1}, std::chrono::day{5}};
    fi->status = "Outstanding";
    fi->deleted = deleted;
    fi->updated_at = orm::parse_timestamp(updated);
    sale->set_related_instrument(fi);
    return fi;
  };
  auto older = instrument("Receivable", "2026-01-01 10:00:00+00:00", false);
  auto newest_deleted = instrument("Receivable", "2026-01-03 10:00:00+00:00", true);
  auto debt = instrument("Debt", "2026-01-04 10:00:00+00:00", false);
  // Linked last but not the newest. The debt of 4 January has the wrong type and the receivable of
  // 3 January is deleted, which leaves 2 January ahead of 1 January.
  auto newer = instrument("Receivable", "2026-01-02 10:00:00+00:00", false);
  sale->set_related_instrument(newer);
  sale->set_related_instrument(nullptr);
  EXPECT_EQ(sale->related_instruments.size(), 4u) << "neither a repeat nor null is added";
  recorded_->commit();

  // A new session, so the choice and the order come from stored rows and not from the collection
  // filled above.
  auto reread = open_session();
  auto stored_sale = reread->get<models::Sale>(sale->uuid);
  auto receivable = stored_sale->related_instrument(*reread);
  ASSERT_TRUE(receivable);
  EXPECT_EQ(receivable->uuid, newer->uuid);
  // The collection itself is not filtered by type: the debt of 4 January stands first although
  // related_instrument passes over it.
  EXPECT_EQ(stored_sale->related_instruments.at(0)->uuid, debt->uuid) << "newest updated_at first";
}

// Quantities print with three decimals and keep their sign, so -2 becomes "-2.000". The shift is
// given no status and still reads "Open", and the sale item takes the product's name from its
// caller.
TEST(TextForms, NameTheirRows) {
  models::StockMovement m;
  m.movement_type = "sale";
  m.quantity = -2;
  m.product_uuid = "p-1";
  models::MissingStock ms;
  ms.remaining_quantity = 1.5;
  ms.product_uuid = "p-1";
  models::POSShift shift;
  shift.uuid = "s-1";
  shift.user_uuid = "u-1";
  models::SaleItem item;
  item.quantity = 3;
  item.unit_name = "Dozen";
  EXPECT_EQ(m.repr(), "<StockMovement sale: -2.000 of Product p-1>");
  EXPECT_EQ(ms.repr(), "<MissingStock missing: 1.500 of Product p-1>");
  EXPECT_EQ(shift.repr(), "<POSShift s-1 by User u-1 (Open)>");
  EXPECT_EQ(item.repr("Rice"), "<SaleItem 3.000 Dozen of Rice>");
}

TEST_F(Listeners, PulledBalanceMarksNothing) {
  add_tenant_rows();
  session().info()[models::kIsSyncOperation] = true;
  models::Sale sale;
  // The same call sets the flag in the ordinary session of FiringOrder; here the sync mark on the
  // session suppresses it.
  session().set(sale, "balance", orm::Value(10.0));
  EXPECT_FALSE(sale.financial_instrument_needs_update);
}

}  // namespace
}  // namespace kov::testing
