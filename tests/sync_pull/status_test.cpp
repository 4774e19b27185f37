// The outbox reports: counts by status and table, the oldest pending rows and their ages, dead
// letters, children at risk of a missing parent, the whole report and its printed layout. The
// reports never change the outbox.
#include "sync/engine/status.h"

#include <gtest/gtest.h>

#include <sstream>

#include "models/logs.h"
#include "sync/engine/pull.h"
#include "sync_pull/support.h"

namespace kov::sync::engine::testing {
namespace {

using nlohmann::json;

// The store whose reports the tests ask for. Rows under kOther, or under no store at all, check
// what the store filter leaves out.
constexpr const char* kStore = "11111111-1111-4111-8111-111111111111";
constexpr const char* kOther = "99999999-9999-4999-8999-999999999999";

// Each test gets a new till database and fills operation_log by plain INSERT, which lets it set
// statuses, ages and stores that ordinary session work would not produce on demand. Rows are
// committed one by one, and the report functions then read them through the same session.
class Status : public ::testing::Test {
 protected:
  Status() : till(kStore, "22222222-2222-4222-8222-222222222222", "33333333-3333-4333-8333-333333333333") {}

  // One outbox row written by statement, as the push leaves them.
  void outbox(const std::string& table, const std::string& record, json fields = json::object()) {
    // The defaults describe a fresh, never retried insert of kStore, stamped now. A test passes
    // just the columns that matter to it.
    json row = {{"table_name", table},
                {"record_uuid", record},
                {"operation", "INSERT"},
                {"status", "PENDING"},
                {"retry_count", 0},
                {"store_uuid", kStore},
                {"timestamp", orm::format_timestamp(models::utcnow())}};
    // Merging after the defaults lets a test's value win: {"store_uuid", nullptr} replaces kStore
    // with NULL, while a key without a default, such as error_kind, adds a column to the INSERT.
    row.update(fields);
    std::string columns, values;
    // The counter fills the last twelve digits, so the first row ends in 000000000001 and the next
    // in 000000000002. The uuids are unique within one test, which is enough because each test
    // starts with its own database.
    orm::Params params = {{"uuid", fmt::format("00000000-0000-4000-8000-{:012}", ++next_)}};
    columns = "uuid", values = ":uuid";
    // Column list, placeholders and parameters grow in the same pass, so they cannot drift apart.
    // The key is quoted as a column but used bare as a placeholder, so it must also be a valid
    // parameter name.
    for (const auto& [k, v] : row.items()) {
      columns += ", " + orm::quote_identifier(k);
      values += ", :" + k;
      // JSON null becomes SQL NULL. Whatever is neither null nor text is read as a whole number,
      // so a fraction passed here would lose its decimals.
      params.push_back({k, v.is_null()     ? orm::Value()
                           : v.is_string() ? orm::Value(v.get<std::string>())
                                           : orm::Value(v.get<long long>())});
    }
    session().execute("INSERT INTO operation_log (" + columns + ") VALUES (" + values + ")", params);
    session().commit();
  }
  // A negative argument gives a time ahead of now: ago(-60) is one minute in the future.
  static std::string ago(int seconds) {
    return orm::format_timestamp(models::utcnow() - std::chrono::seconds(seconds));
  }
  orm::Session& session() { return till.session(); }

  TillDatabase till;
  int next_ = 0;
};

TEST_F(Status, AnEmptyOutboxPrintsEverySectionEmpty) {
  std::ostringstream out;
  print_report(session(), kStore, out);
  const std::string text = out.str();
  const std::string rule(70, '=');
  EXPECT_EQ(text.rfind(rule + "\nSYNC STATUS REPORT \u2014 ", 0), 0u);
  // The rule is 70 characters and its line break the 71st, so searching from 71 skips the opening
  // rule and finds the one below the title. The title's changing text stays out of the exact
  // comparison.
  const std::string body = text.substr(text.find(rule + "\n", 71));
  EXPECT_EQ(body, rule +
                      "\n\n[1] OperationLog status counts:\n"
                      "\n[2] PENDING ops by table:\n    (none)\n"
                      "\n[3] Oldest PENDING ops:\n    (none)\n"
                      "\n[4] DEAD_LETTER breakdown:\n    (none)\n"
                      "\n[5] FK orphan-risk:\n    (none found)\n\n" +
                      rule + "\n");
}

// This store has 5 product and 2 customer rows pending, so 7, plus one dead letter and one sent.
// The last two rows, of another store and of no store, must not enter its counts.
TEST_F(Status, CountsByStatusAndTableWithinTheStore) {
  for (int i = 0; i < 5; ++i) outbox("product", "p" + std::to_string(i));
  for (int i = 0; i < 2; ++i) outbox("customer", "c" + std::to_string(i));
  outbox("sale", "s1", {{"status", "DEAD_LETTER"}});
  outbox("sale", "s2", {{"status", "SENT"}});
  outbox("product", "x", {{"store_uuid", kOther}});
  outbox("product", "y", {{"store_uuid", nullptr}});

  Report q = queue_status(session(), kStore);
  EXPECT_EQ(q["by_status"]["PENDING"], 7);
  EXPECT_EQ(q["by_status"]["DEAD_LETTER"], 1);
  EXPECT_EQ(q["by_status"]["SENT"], 1);
  EXPECT_EQ(q["by_status"].size(), 3u);
  // By name customer would come before product, so this shows that the tables are not listed
  // alphabetically.
  EXPECT_EQ(q["pending_by_table"].begin().key(), "product");
  EXPECT_EQ(q["pending_by_table"]["product"], 5);
  EXPECT_EQ(q["pending_by_table"]["customer"], 2);
  // A table whose rows are all dead or sent gets no entry, rather than a count of 0.
  EXPECT_FALSE(q["pending_by_table"].contains("sale"));

  // No store, or empty text: every store.
  EXPECT_EQ(queue_status(session())["by_status"]["PENDING"], 9);
  // Nine is this store's 7 pending rows, the other store's one and the one whose store is NULL.
  EXPECT_EQ(queue_status(session(), std::string())["by_status"]["PENDING"], 9);
}

// Fifteen rows in all: twelve products aged 100 to 111 seconds, one customer row aged 90, one
// stamped 60 seconds ahead and one without a time. Oldest first, they come out as the unstamped
// row, p11 down to p0, "c" and "ahead".
TEST_F(Status, OldestPendingRowsWithTheirAges) {
  for (int i = 0; i < 12; ++i) outbox("product", "p" + std::to_string(i), {{"timestamp", ago(100 + i)}});
  outbox(
      "customer", "c",
      {{"timestamp", ago(90)}, {"retry_count", 3}, {"error_kind", "transport"}, {"last_error", "timed out"}});
  outbox("customer", "ahead", {{"timestamp", ago(-60)}});
  outbox("customer", "unstamped", {{"timestamp", nullptr}});

  // Without a limit argument the list stops at 10 of the 15 rows.
  Report oldest = oldest_pending(session(), kStore);
  ASSERT_EQ(oldest.size(), 10u);
  EXPECT_TRUE(oldest[0]["age_seconds"].is_null());  // no time comes first
  // p11, stamped 111 seconds back. The tolerance absorbs the time that passes between writing the
  // row and reading its age.
  EXPECT_NEAR(oldest[1]["age_seconds"].get<double>(), 111.0, 2.0);
  EXPECT_EQ(oldest[1]["retry_count"], 0);
  EXPECT_TRUE(oldest[1]["error_kind"].is_null());
  EXPECT_TRUE(oldest[1]["last_error"].is_null());
  std::vector<std::string> keys;
  // The order of the keys is part of the result. Sorted keys would begin with age_seconds.
  for (const auto& [k, v] : oldest[1].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"table_name", "retry_count", "age_seconds", "error_kind",
                                            "last_error"}));

  Report all = oldest_pending(session(), kStore, 20);
  ASSERT_EQ(all.size(), 15u);
  EXPECT_NEAR(all[13]["age_seconds"].get<double>(), 90.0, 2.0);
  EXPECT_EQ(all[13]["error_kind"], "transport");
  EXPECT_EQ(all[13]["retry_count"], 3);
  EXPECT_LT(all[14]["age_seconds"].get<double>(), 0.0);  // a clock set back: not clamped
  // A limit of 0 means no rows, not no limit.
  EXPECT_EQ(oldest_pending(session(), kStore, 0), Report::array());
}

// The sample runs from the latest attempt to the earliest, with rows that were never attempted at
// the end; in the pending list, rows without a time come first.
TEST_F(Status, DeadLettersByKindWithTheirSample) {
  outbox("sale", "never", {{"status", "DEAD_LETTER"}});
  outbox("sale", "early",
         {{"status", "DEAD_LETTER"},
          {"error_kind", "clock_skew"},
          {"attempted_at", ago(500)},
          {"last_error", std::string(500, 'e')}});
  outbox("sale", "late",
         {{"status", "DEAD_LETTER"},
          {"error_kind", "clock_skew"},
          {"attempted_at", ago(5)},
          {"retry_count", 1}});
  Report dead = dead_letter_summary(session(), kStore);
  EXPECT_EQ(dead["by_kind"]["clock_skew"], 2);
  // A row with a NULL error_kind is counted under kNoKind, so the kinds still add up to all three
  // dead letters.
  EXPECT_EQ(dead["by_kind"][kNoKind], 1);
  ASSERT_EQ(dead["sample"].size(), 3u);
  EXPECT_EQ(dead["sample"][0]["record_uuid"], "late");
  // The 500-character error is cut to 200 in the sample.
  EXPECT_EQ(dead["sample"][1]["last_error"], std::string(200, 'e'));
  EXPECT_EQ(dead["sample"][2]["record_uuid"], "never");  // never attempted: last
  // A missing error turns into empty text here, whereas oldest_pending keeps it null.
  EXPECT_EQ(dead["sample"][2]["last_error"], "");
}

TEST_F(Status, ChildrenQueuedWhileTheirParentIsNeitherQueuedNorSynchronised) {
  // Sales and their lines as the pull writes them (synchronised), then unsynchronised by hand.
  const orm::Table& user = models::User::orm_table();
  // The user and the product go in first because the sales and lines below refer to them.
  apply_one(session(), user,
             {{"uuid", "u0000000-0000-4000-8000-000000000001"},
              {"username", "ada"},
              {"password_hash", "x"},
              {"store_uuid", kStore},
              {"last_updated", "2024-05-01T10:00:00Z"}},
             kStore);
  json product = {{"uuid", "p0000000-0000-4000-8000-000000000001"},
                  {"name", "Tea"},
                  {"sku", "T"},
                  {"cost_price", 1},
                  {"selling_price", 2},
                  {"last_updated", "2024-05-01T10:00:00Z"}};
  apply_one(session(), models::Product::orm_table(), product, kStore);
  auto sale = [&](const std::string& uuid) {
    apply_one(session(), models::Sale::orm_table(),
               {{"uuid", uuid},
                {"user_uuid", "u0000000-0000-4000-8000-000000000001"},
                {"total", 2.0},
                {"last_updated", "2024-05-01T10:00:00Z"}},
               kStore);
  };
  auto line = [&](const std::string& uuid, const std::string& sale_uuid) {
    // The line is written locally as well as queued, since the risk check looks up its sale
    // through the local row.
    apply_one(session(), models::SaleItem::orm_table(),
               {{"uuid", uuid},
                {"sale_uuid", sale_uuid},
                {"product_uuid", product["uuid"]},
                {"quantity", 1},
                {"unit_price", 2.0},
                {"line_total", 2.0},
                {"last_updated", "2024-05-01T10:00:00Z"}},
               kStore);
    outbox("sale_item", uuid);
  };
  sale("s-synced");
  line("i-synced-parent", "s-synced");
  sale("s-queued");
  line("i-queued-parent", "s-queued");
  outbox("sale", "s-queued", {{"store_uuid", kOther}});  // queued in any store counts
  sale("s-unsynced");
  line("i-at-risk", "s-unsynced");
  outbox("sale_item", "i-at-risk");  // two rows for one line count twice
  // A dead letter does not count as queued, so this parent leaves its line at risk.
  sale("s-dead");
  line("i-dead-parent", "s-dead");
  outbox("sale", "s-dead", {{"status", "DEAD_LETTER"}});
  // Leaves s-synced as the one sale marked synchronised. The other three are then judged by their
  // outbox rows alone.
  session().execute("UPDATE sale SET last_synced = NULL WHERE uuid <> 's-synced'");
  session().commit();
  session().expire_all();
  // Queued without a local sale_item row, so no parent can be found and it is not counted.
  outbox("sale_item", "i-removed-locally");
  outbox("sale_item", "i-other-store", {{"store_uuid", kOther}});

  // Three is i-at-risk twice plus i-dead-parent once. The lines of s-synced and s-queued have a
  // parent that is synchronised or on its way.
  EXPECT_EQ(fk_orphan_risk(session(), kStore), Report({{"sale_item -> sale", 3}}));
  // Without a store this check returns nothing, unlike queue_status, which then covers every
  // store.
  EXPECT_EQ(fk_orphan_risk(session(), std::nullopt), Report::object());

  // Switching the check off keeps the key with an empty object, although three rows are at risk,
  // so readers of the report can rely on the same five keys.
  Report report = full_report(session(), kStore, /*include_fk_risk=*/false);
  std::vector<std::string> keys;
  for (const auto& [k, v] : report.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"generated_at", "queue", "oldest_pending", "dead_letters",
                                            "fk_orphan_risk"}));
  EXPECT_EQ(report["fk_orphan_risk"], Report::object());
  EXPECT_EQ(
      report["generated_at"].get<std::string>().substr(report["generated_at"].get<std::string>().size() - 6),
      "+00:00");
  std::ostringstream out;
  print_report(session(), kStore, out);
  EXPECT_NE(out.str().find("    sale_item -> sale: 3 record(s) at risk\n"), std::string::npos);
}

// Formats a report built by hand, with no database, so ages and texts are exact.
TEST(FormatReport, FieldsAgesAndCuts) {
  Report report = {
      {"generated_at", "2024-05-01T10:00:00+00:00"},
      {"queue",
       {{"by_status", {{"PENDING", 2}}}, {"pending_by_table", {{"a_table_name_longer_than_its_field", 2}}}}},
      {"oldest_pending", Report::array({{{"table_name", "product"},
                                         {"retry_count", 1},
                                         {"age_seconds", 59.4},
                                         {"error_kind", nullptr},
                                         {"last_error", std::string(100, 'x')}},
                                        {{"table_name", "sale"},
                                         {"retry_count", 0},
                                         {"age_seconds", nullptr},
                                         {"error_kind", "transport"},
                                         {"last_error", nullptr}},
                                        {{"table_name", "sale"},
                                         {"retry_count", 0},
                                         {"age_seconds", 2.5},
                                         {"error_kind", "transport"},
                                         {"last_error", ""}}})},
      {"dead_letters", {{"by_kind", {{kNoKind, 1}, {"foreign_key", 2}}}, {"sample", Report::array()}}},
      {"fk_orphan_risk", Report::object()}};
  const std::string text = format_report(report);
  EXPECT_NE(text.find("\n    PENDING         2\n"), std::string::npos);
  // A name wider than its column is printed whole and pushes the count to the right.
  EXPECT_NE(text.find("\n    a_table_name_longer_than_its_field 2\n"), std::string::npos);
  // Age 59.4 prints as 59s, a null kind as None, and the 100-character error is cut to 80.
  EXPECT_NE(text.find("\n    product              retry=1   age=59s        error_kind=None last_error=" +
                      std::string(80, 'x') + "\n"),
            std::string::npos);
  // An unknown age prints as a question mark and a null error as nothing, padded so that the
  // columns still line up.
  EXPECT_NE(
      text.find("\n    sale                 retry=0   age=?          error_kind=transport last_error=\n"),
      std::string::npos);
  EXPECT_NE(text.find("age=2s "), std::string::npos);  // a half goes to the even second
  EXPECT_NE(text.find("\n    (none)               1\n"), std::string::npos);
  EXPECT_NE(text.find("\n    foreign_key          2\n"), std::string::npos);
}

}  // namespace
}  // namespace kov::sync::engine::testing
