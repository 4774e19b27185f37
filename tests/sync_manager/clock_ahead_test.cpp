// A till whose clock runs ahead, against the cloud stand-in holding the real tables: this test program's
// wall clock is moved as a whole (shifted_clock.h), so the till's records, its clock check and its
// push all read the clock a till ahead would read. A sale made 6 minutes, 10 minutes or a day ahead is
// held back while the clock is off (and every page says so, by how much); once the clock is put right
// the cloud refuses its stamp, and it waits as one pending row, no dead letter, however many cycles
// run; when the cloud's time reaches the stamp it is sent by itself, dated as the till's clock showed.
// These tests move the stand-in's shared clock (RESOURCE_LOCK cloud_schema_clock).
#include <gtest/gtest.h>

#include "cloud/support.h"
#include "platform/tz/tz.h"
#include "routes/sync/blueprint.h"
#include "services/sync_admin/clock_notice.h"
#include "services/sync_admin/cycle.h"
#include "services/sync_admin/repair.h"
#include "support/till_rows.h"
#include "sync_manager/standin_fixture.h"
#include "sync_proof/shifted_clock.h"

namespace kov::sync::engine::testing {
namespace {

namespace cloud = kov::cloud::testing;
namespace admin = services::sync_admin;

class ClockAhead : public StandInTill {
 protected:
  void SetUp() override {
    set_till_clock(0);
    StandInTill::SetUp();
    cashier = kov::testing::new_user("cashier_" + cloud::new_uuid().substr(0, 8), "pass", "cashier", store);
    session().add(cashier);
    session().commit();
    make_manager();
    pages = routes::sync::manager_control(manager);
  }
  void TearDown() override {
    pages.reset();
    manager.reset();
    set_till_clock(0);
    cloud::control_post("/clock", {{"offset_seconds", 0}});
    StandInTill::TearDown();
  }

  void set_till_clock(long long ahead_seconds) {
    sync_proof::set_clock_offset(ahead_seconds, dir_ / "clock_offset");
  }

  std::shared_ptr<models::Sale> make_sale() {
    auto sale = std::make_shared<models::Sale>();
    sale->user_uuid = cashier->uuid;
    sale->sale_date = models::utcnow() + std::chrono::hours(1);  // the shop's wall clock, UTC+1
    sale->total = 1500.0;
    sale->amount_paid = 1500.0;
    sale->payment_mode = "cash";
    session().add(sale);
    session().commit();
    return sale;
  }

  std::int64_t count(const std::string& condition, const std::string& record) {
    return open_session()
        ->execute("SELECT COUNT(*) FROM operation_log WHERE record_uuid = :r AND " + condition,
                  {{"r", record}})
        .at(0)[0]
        .as_integer();
  }
  // The record's outbox rows, for a failure's message.
  std::string outbox_of(const std::string& record) {
    std::string out;
    for (const auto& op :
         open_session()->query<models::OperationLog>().where("record_uuid = :r", {{"r", record}}).all())
      out += op->status.value_or("") + " " + op->error_kind.value_or("-") + " " +
             std::to_string(op->retry_count) + " " + op->last_error.value_or("") + "\n";
    return out;
  }
  cloud::json cloud_sale(const std::string& uuid) {
    const cloud::json rows =
        cloud::Caller::anon(store).get("sale" + cloud::query({{"uuid", "eq." + uuid}})).data();
    return rows.empty() ? cloud::json() : rows[0];
  }
  // The sale's dates as this till stores them.
  cloud::json stored_sale(const std::string& uuid) {
    const orm::Rows rows = open_session()->execute(
        "SELECT sale_date, created_at, last_updated FROM sale WHERE uuid = :u", {{"u", uuid}});
    return {{"sale_date", rows.at(0)[0].as_text()},
            {"created_at", rows[0][1].as_text()},
            {"last_updated", rows[0][2].as_text()}};
  }
  // A stored or sent time as one moment, whichever way it is written.
  static std::string same_moment(const cloud::json& text) {
    if (!text.is_string()) return "not a time: " + text.dump();
    const auto parsed = tz::parse_iso_datetime(text.get<std::string>());
    return parsed ? orm::format_timestamp(parsed->utc()) : "unreadable: " + text.get<std::string>();
  }
  cloud::json page_notice() {
    const admin::SyncControl::Facts facts = pages->facts();
    auto s = open_session();
    return admin::clock_notice(facts.clock_status, facts.clock_offset_seconds,
                               admin::clock_held_changes(*s, store));
  }

  std::shared_ptr<models::User> cashier;
  std::shared_ptr<admin::SyncControl> pages;
};

struct AheadCase {
  const char* name;
  long long seconds;
  const char* said;  // how the page puts the offset
};

TEST_F(ClockAhead, ASaleMadeAheadWaitsAsOneRowAndReachesTheCloudWhenItsTimeComes) {
  const std::vector<AheadCase> cases = {
      {"6 minutes", 6 * 60, "6 minutes ahead"},
      {"10 minutes", 10 * 60, "10 minutes ahead"},
      {"a day", 24 * 3600, "1 day ahead"},
  };
  // The store's own rows reach the cloud first, while the clock is right.
  ASSERT_TRUE(manager->sync(true));
  for (const AheadCase& c : cases) {
    SCOPED_TRACE(c.name);
    set_till_clock(0);
    ASSERT_EQ(cloud::control_post("/clock", {{"offset_seconds", 0}}).status, 200);
    ASSERT_TRUE(manager->sync(true));

    // The clock runs ahead: the sale is made and kept, and no cycle sends anything.
    set_till_clock(c.seconds);
    auto sale = make_sale();
    const cloud::json made = stored_sale(sale->uuid);
    EXPECT_FALSE(manager->sync(true));
    EXPECT_EQ(manager->state().clock_status, models::ClockStatus::blocked);
    cloud::json notice = page_notice();
    ASSERT_FALSE(notice.is_null());
    EXPECT_EQ(notice["state"], "ahead");
    EXPECT_NE(notice["headline"].get<std::string>().find(c.said), std::string::npos) << notice.dump();
    EXPECT_NE(notice["advice"].get<std::string>().find("date, time and time zone"), std::string::npos);
    EXPECT_TRUE(cloud_sale(sale->uuid).is_null());

    // What a till built before changes were held left behind for such a sale: a dead letter a cycle.
    for (int i = 0; i < 2; ++i) {
      auto old = std::make_shared<models::OperationLog>();
      old->table_name = "sale";
      old->record_uuid = sale->uuid;
      old->operation = "INSERT";
      old->status = "DEAD_LETTER";
      old->store_uuid = store;
      old->error_kind = "clock_skew";
      old->last_error = "Record timestamp is ahead of Supabase time. ... then re-save this record.";
      old->retry_count = 1;
      session().add(old);
    }
    session().commit();

    // The clock is put right: the cloud refuses the sale's stamp, cycle after cycle, and it waits.
    set_till_clock(0);
    for (int cycle = 0; cycle < 4; ++cycle) {
      SCOPED_TRACE(cycle);
      ASSERT_TRUE(manager->sync(true));
      EXPECT_EQ(count("1 = 1", sale->uuid), 1) << "one outbox row for the sale";
      EXPECT_EQ(count("status = 'PENDING' AND error_kind = 'clock_skew' AND retry_count = 0", sale->uuid), 1)
          << outbox_of(sale->uuid);
      EXPECT_EQ(count("status = 'DEAD_LETTER'", sale->uuid), 0);
      EXPECT_TRUE(cloud_sale(sale->uuid).is_null());
    }
    notice = page_notice();
    ASSERT_FALSE(notice.is_null());
    EXPECT_EQ(notice["state"], "waiting");
    EXPECT_EQ(notice["held"], 1);

    // "Sync now" runs, and says the sale waits instead of plain success.
    {
      auto s = open_session();
      const admin::CycleResult sync_now = admin::run_cycle(*s, *pages, true, false);
      EXPECT_EQ(sync_now.kind, admin::CycleResult::Kind::ran);
      EXPECT_EQ(sync_now.held_for_clock.count, 1);
      ASSERT_TRUE(sync_now.held_for_clock.last_due.has_value());
      // "Retry failed changes" cannot make the cloud take it sooner: the next cycle holds it again.
      admin::requeue_failed(*s, store);
    }
    ASSERT_TRUE(manager->sync(true));
    EXPECT_EQ(count("status = 'PENDING' AND error_kind = 'clock_skew'", sale->uuid), 1);
    EXPECT_TRUE(cloud_sale(sale->uuid).is_null());

    // Time passes (the till's clock and the cloud's alike) until the stamp is no longer ahead: the next
    // cycle sends the sale by itself, dated as the till's clock showed when it was made.
    set_till_clock(c.seconds);
    ASSERT_EQ(cloud::control_post("/clock", {{"offset_seconds", c.seconds}}).status, 200);
    ASSERT_TRUE(manager->sync(true));
    EXPECT_EQ(count("1 = 1", sale->uuid), 0);
    const cloud::json there = cloud_sale(sale->uuid);
    ASSERT_FALSE(there.is_null());
    EXPECT_EQ(same_moment(there["sale_date"]), same_moment(made["sale_date"]));
    EXPECT_EQ(same_moment(there["created_at"]), same_moment(made["created_at"]));
    EXPECT_EQ(same_moment(there["last_updated"]), same_moment(made["last_updated"]));
    EXPECT_EQ(stored_sale(sale->uuid), made) << "the till's own copy is not re-dated either";
    EXPECT_TRUE(page_notice().is_null()) << "nothing left to tell";
  }
}

}  // namespace
}  // namespace kov::sync::engine::testing
