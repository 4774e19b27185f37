// Computed columns written with plain statements: each record must end exactly as a flush of it would
// leave it (its row, its stamps and its outbox row), since the sync engine and the cloud read both alike.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "model_test_support.h"
#include "models/computed_writes.h"
#include "models/field_marks.h"

namespace kov::testing {
namespace {

namespace orm = kov::orm;

// The values a scoring run gives a customer, as members.
struct Scores {
  // An empty optional stands for null in the column. The two methods below describe the same seven
  // fields for the two ways of writing, so a field added to one must be added to the other, or the
  // twins in the tests would differ for that reason alone.
  std::optional<int> recency, frequency, count;
  std::optional<double> monetary, spent;
  std::optional<std::string> segment;
  std::optional<orm::Timestamp> last_purchase;

  void apply(models::Customer& c) const {
    c.recency_score = recency;
    c.frequency_score = frequency;
    c.monetary_score = monetary;
    c.rfm_segment = segment;
    c.purchase_count = count;
    c.total_spent = spent;
    c.last_purchase_date = last_purchase;
  }
  // The same values as apply, but addressed by column name for the plain write.
  models::ComputedValues values(const std::string& uuid) const {
    // Wraps a filled optional in a value of its own type and turns an empty one into null. The
    // timestamp cannot go through it, because it has to be formatted as text first.
    const auto v = [](const auto& o) { return o ? orm::Value(*o) : orm::Value(); };
    return {uuid,
            {{"recency_score", v(recency)},
             {"frequency_score", v(frequency)},
             {"monetary_score", v(monetary)},
             {"rfm_segment", v(segment)},
             {"purchase_count", v(count)},
             {"total_spent", v(spent)},
             {"last_purchase_date",
              last_purchase ? orm::Value(orm::format_timestamp(*last_purchase)) : orm::Value()}}};
  }
};

// The parse result is dereferenced without a check, so the literal must be a valid timestamp.
// kScored copies this constant and therefore has to stay below it.
const orm::Timestamp kBought = *orm::parse_timestamp("2026-11-02 15:30:00");
// The values follow the order of the members, which groups them by type: recency, frequency,
// count, then monetary, spent, segment and date. kScored thus has a count of 3, a monetary score
// of 3.0 and 120.5 spent.
const Scores kUnscored{0, 0, 0, 0.0, 0.0, "New", std::nullopt};
const Scores kScored{4, 2, 3, 3.0, 120.5, "loyal", kBought};

// A value as the comparisons below show it.
std::string shown(const orm::Value& v) {
  // Keeps the storage types apart as well as the values: the integer 0 shows as 0, the real as
  // 0.000000 and a text in quotes. A plain write that stored a score in another type than a flush
  // would therefore fail the comparison.
  if (v.is_null()) return "null";
  if (v.is_text()) return "'" + v.as_text() + "'";
  if (v.is_integer()) return std::to_string(v.as_integer());
  return std::to_string(v.as_real());
}

// The cases below set their customers up through the fixture, so its helpers are public.
class ComputedWrites : public ModelTest {
 public:
  using ModelTest::session;

  void SetUp() override {
    ModelTest::SetUp();
    add_tenant_rows();
  }

  // Commits through the session, so the new customer also has an INSERT waiting in the outbox.
  // Tests that want another starting state have to remove that row first.
  std::string add_customer(const std::string& phone, const Scores& scores, const std::string& name = "") {
    auto c = std::make_shared<models::Customer>();
    c->name = name.empty() ? "Customer " + phone : name;
    c->phone = phone;
    scores.apply(*c);
    session().add(c);
    session().commit();
    return c->uuid;
  }

  void through_a_flush(const std::string& uuid, const Scores& scores) {
    auto c = session().get<models::Customer>(orm::Value(uuid));
    ASSERT_TRUE(c);
    scores.apply(*c);
    session().commit();
  }

  // Returns how many records were written. The write leaves the commit to its caller, so it is
  // done here, as in the flush variant, before the outcome is read.
  std::size_t plainly(const std::string& uuid, const Scores& scores) {
    const std::size_t n =
        models::write_computed_values(session(), models::Customer::orm_table(), {scores.values(uuid)});
    session().commit();
    return n;
  }

  // What a record's row and outbox rows hold, but for what differs between any two changes (keys,
  // names, times): every column of its outbox rows, their marks without their times.
  std::vector<std::string> state(const std::string& uuid) {
    // A session of its own reads what was committed, not what the test's session still holds in
    // memory.
    auto fresh = open_session();
    std::vector<std::string> out;
    for (const auto& row : fresh->execute(
             "SELECT recency_score, frequency_score, monetary_score, rfm_segment, purchase_count, total_spent, "
             "last_purchase_date, last_synced, vector_clock, deleted, last_updated IS NOT NULL FROM customer "
             "WHERE uuid = :u",
             {{"u", uuid}}))
      for (std::size_t i = 0; i < row.size(); ++i) out.push_back("customer " + shown(row[i]));
    for (const auto& row : fresh->execute(
             "SELECT table_name, operation, status, device_uuid, store_uuid, branch_uuid, retry_count, last_error, "
             "error_kind, attempted_at, next_retry_at, changed_fields FROM operation_log WHERE record_uuid = :u "
             "ORDER BY rowid",
             {{"u", uuid}})) {
      // changed_fields is the last column selected and is handled apart from the rest, because it
      // contains times. A column added to the query has to go before it.
      const std::size_t last = row.size() - 1;
      for (std::size_t i = 0; i < last; ++i) out.push_back("outbox " + shown(row[i]));
      // A row without marks gives a result that is not an object; it skips the removal of times
      // and is dumped as it is, so having no marks still differs from having some.
      nlohmann::json marks = models::field_marks::from_text(
          row[last].is_null() ? std::nullopt : std::optional<std::string>(row[last].as_text()));
      if (marks.is_object())
        for (auto& [name, mark] : marks.items()) mark.erase("at");
      out.push_back("marks " + marks.dump());
    }
    return out;
  }

  std::string last_updated(const std::string& uuid) { return shown(stored("customer", "last_updated", uuid)); }
};

// The same change made of two twin customers, one through a flush and one plainly, in each state the
// customer's outbox can be in, leaves the two alike.
TEST_F(ComputedWrites, LeaveEachRecordAsAFlushWould) {
  // arrange may be empty, in which case the customer keeps the INSERT its creation queued. With
  // testing set, both writes run under the TESTING setting.
  struct Case {
    const char* name;
    Scores before, after;
    std::function<void(ComputedWrites&, const std::string& uuid)> arrange;  // after the customer is added
    bool testing = false;
  };
  // Removes the INSERT left by creating the customer, so that the write under test finds nothing
  // waiting to merge with.
  const auto clear_outbox = [](ComputedWrites& t, const std::string& uuid) {
    t.session().execute("DELETE FROM operation_log WHERE record_uuid = :u", {{"u", uuid}});
    t.session().commit();
  };
  // The INSERT is cleared first, so the renaming queues an UPDATE of its own instead of meeting
  // the earlier row. The write under test then finds a waiting change to a field it does not touch
  // itself.
  const auto edit_name = [clear_outbox](ComputedWrites& t, const std::string& uuid) {
    clear_outbox(t, uuid);
    auto c = t.session().get<models::Customer>(orm::Value(uuid));
    c->name = "Renamed";
    t.session().commit();
  };
  const std::vector<Case> cases = {
      {"no waiting row", kUnscored, kScored, clear_outbox},
      {"only the waiting INSERT", kUnscored, kScored, nullptr},
      {"a waiting UPDATE of a person's edit", kUnscored, kScored, edit_name},
      {"a waiting UPDATE that counts every field", kUnscored, kScored,
       [edit_name](ComputedWrites& t, const std::string& uuid) {
         edit_name(t, uuid);
         t.session().execute("UPDATE operation_log SET changed_fields = NULL WHERE record_uuid = :u", {{"u", uuid}});
         t.session().commit();
       }},
      {"a waiting UPDATE refused and held back", kUnscored, kScored,
       [edit_name](ComputedWrites& t, const std::string& uuid) {
         edit_name(t, uuid);
         t.session().execute(
             "UPDATE operation_log SET retry_count = 2, last_error = 'refused', error_kind = 'validation', "
             "next_retry_at = '2027-01-05 10:00:00.000000' WHERE record_uuid = :u",
             {{"u", uuid}});
         t.session().commit();
       }},
      {"a change of some of the values only", kScored, Scores{5, 2, 3, 3.0, 180.0, "champions", kBought},
       clear_outbox},
      {"a value back to none", kScored, Scores{kScored.recency, kScored.frequency, 0, 0.0, 0.0, "New", std::nullopt},
       clear_outbox},
      {"testing mode", kUnscored, kScored, clear_outbox, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For the first case this gives 0700100, and the twins get 07001001 and 07001002.
    const std::string phone = "0700" + std::to_string(100 + n++);
    // Twins but for the phone, which is unique.
    const std::string flushed = add_customer(phone + "1", c.before, c.name),
                      plain = add_customer(phone + "2", c.before, c.name);
    for (const std::string& uuid : {flushed, plain})
      if (c.arrange) c.arrange(*this, uuid);
    // Switched on after the arranging and off again before the comparison, so the setting affects
    // nothing but the two writes and does not leak into the next case.
    settings().set("TESTING", c.testing ? "true" : "false");
    through_a_flush(flushed, c.after);
    EXPECT_EQ(plainly(plain, c.after), 1u);
    settings().set("TESTING", "false");
    EXPECT_EQ(state(plain), state(flushed));
    // The marks are stored in the one text form a reader (and the hook, when it merges) writes back.
    for (const auto& row : session().execute(
             "SELECT changed_fields FROM operation_log WHERE record_uuid = :u AND changed_fields IS NOT NULL",
             {{"u", plain}}))
      EXPECT_EQ(models::field_marks::from_text(row[0].as_text()).dump(), row[0].as_text());
  }
}

TEST_F(ComputedWrites, LeaveRecordsWhoseValuesStandAndDeletedRecordsAsTheyAre) {
  // The deleted customer's scores differ from the ones written below, so it can be skipped only
  // for being deleted. The other one already holds exactly those values.
  const std::string same = add_customer("0711", kScored), gone = add_customer("0712", kUnscored);
  auto c = session().get<models::Customer>(orm::Value(gone));
  c->deleted = true;
  session().commit();
  // With the outbox empty, a row queued by the write would show up in the states compared below.
  session().execute("DELETE FROM operation_log");
  session().commit();
  const auto before_same = state(same), before_gone = state(gone);

  // The third key belongs to no customer. It must neither raise an error nor add to the count.
  const std::size_t written = models::write_computed_values(
      session(), models::Customer::orm_table(),
      {kScored.values(same), kScored.values(gone), kScored.values("no-such-customer")});
  session().commit();

  EXPECT_EQ(written, 0u);
  EXPECT_EQ(state(same), before_same);
  EXPECT_EQ(state(gone), before_gone);
}

TEST_F(ComputedWrites, TheSyncEnginesOwnWritesTakeNoStampsAndQueueNothing) {
  const std::string uuid = add_customer("0721", kUnscored);
  session().execute("DELETE FROM operation_log");
  session().commit();
  const std::string stamp = last_updated(uuid);

  // The flag on the session marks its writes as the sync engine's own. It has to stay set until
  // the commit, which plainly makes itself, and is removed afterwards.
  session().info()[models::kIsSyncOperation] = true;
  plainly(uuid, kScored);
  session().info().erase(models::kIsSyncOperation);

  // The value must still arrive; what the flag suppresses is the new stamp and the outbox row.
  EXPECT_EQ(shown(stored("customer", "rfm_segment", uuid)), "'loyal'");
  EXPECT_EQ(last_updated(uuid), stamp);
  EXPECT_EQ(session().execute("SELECT COUNT(*) FROM operation_log").at(0).at(0).as_integer(), 0);
}

TEST_F(ComputedWrites, ARecordTheSessionHoldsIsReadAgain) {
  const std::string uuid = add_customer("0731", kUnscored);
  auto held = session().get<models::Customer>(orm::Value(uuid));
  // Confirms that the object is loaded with the old value. Otherwise the check at the end could
  // pass simply because the value was read for the first time after the write.
  ASSERT_EQ(held->rfm_segment, "New");

  models::write_computed_values(session(), models::Customer::orm_table(), {kScored.values(uuid)});
  session().commit();

  // Asking the session again and reading the pointer obtained earlier are both checked: the plain
  // write bypasses the object, so the session must not go on serving its old members.
  EXPECT_EQ(session().get<models::Customer>(orm::Value(uuid))->rfm_segment, "loyal");
  EXPECT_EQ(held->rfm_segment, "loyal");
}

TEST_F(ComputedWrites, RefuseAColumnThatIsNoComputedOneAndWriteNothing) {
  const std::string uuid = add_customer("0741", kUnscored);
  models::ComputedValues values = kScored.values(uuid);
  // The refused column comes after seven valid ones, so a write that checked column by column
  // while writing could already have stored the scores.
  values.values.emplace_back("name", orm::Value("Someone else"));

  EXPECT_THROW(models::write_computed_values(session(), models::Customer::orm_table(), {values}),
               std::invalid_argument);
  // The commit comes after the exception on purpose: anything written before the refusal would be
  // made permanent here and found by the two checks below.
  session().commit();
  EXPECT_EQ(shown(stored("customer", "rfm_segment", uuid)), "'New'");
  EXPECT_EQ(shown(stored("customer", "name", uuid)), "'Customer 0741'");
}

}  // namespace
}  // namespace kov::testing
