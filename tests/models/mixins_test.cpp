// The foundations every record stands on, observed through real rows: keys, defaults, tenant
// identifiers, the JSON-object coercion of vector clocks, fixed-point rounding, whole-table
// uniqueness, delete rules and the in-memory deletion tracker.
#include <cstdint>
#include <limits>
#include <regex>

#include "model_test_support.h"

namespace kov::testing {
namespace {

namespace orm = kov::orm;
using models::MutableJSONDict;
using nlohmann::json;

// The third group must begin with 4, the version, and the fourth with 8, 9, a or b, the variant.
// Upper-case digits do not match.
const std::regex kUuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
// Every part has a fixed width, the fraction always has six digits and the offset is always UTC,
// so comparing two such texts also compares their times.
const std::regex kStoredTime(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}\+00:00)");

// ---- MutableJSONDict -----------------------------------------------------------------------------

TEST(MutableJSONDict, CoercesAssignedValues) {
  struct Case {
    const char* name;
    json assigned;
    json stored;
  };
  // A JSON string is parsed as text first. Only text that yields an object is kept; a list, a
  // number, null or text that does not parse becomes an empty clock instead of an error, and so
  // does a plain null.
  const Case cases[] = {
      {"object", json{{"dev", 2}}, json{{"dev", 2}}},
      {"text of an object", json("{\"dev\": 3}"), json{{"dev", 3}}},
      {"text of a list", json("[1, 2]"), json::object()},
      {"text of a number", json("7"), json::object()},
      {"text of null", json("null"), json::object()},
      {"malformed text", json("{not json"), json::object()},
      {"empty text", json(""), json::object()},
      {"null", json(nullptr), json::object()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MutableJSONDict::coerce("vector_clock", c.assigned).json(), c.stored) << c.name;
}

TEST(MutableJSONDict, RefusesOtherValuesNamingTheAttribute) {
  // A real list is refused here, while the text "[1, 2]" in the test above gives an empty clock:
  // leniency applies to text and null, not to other JSON types.
  for (const json& value : {json::array({1, 2}), json(5), json(true)}) {
    try {
      MutableJSONDict::coerce("vector_clock", value);
      ADD_FAILURE() << "accepted " << value.dump();
    } catch (const std::invalid_argument& e) {
      // The message has to carry both the attribute and the JSON type, for example "array" for the
      // first value.
      EXPECT_NE(std::string(e.what()).find("vector_clock"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(value.type_name()), std::string::npos) << e.what();
    }
  }
}

// The text a clock is stored as is the serializer's, whether written directly or by it.
TEST(MutableJSONDict, StoredTextIsTheSerializers) {
  // The cases cover what a hand-written serializer could get wrong: keys given out of order (the
  // dump sorts them to a, d0000000..., z), the largest unsigned and smallest signed 64-bit
  // integers, characters that need escaping, a non-ASCII key, and values that are not integers.
  const json cases[] = {
      json::object(),
      json{{"dev", 2}},
      json{{"d0000000-0000-4000-8000-000000000000", 12}, {"a", -3}, {"z", 0}},
      json{{"big", std::numeric_limits<std::uint64_t>::max()},
           {"low", std::numeric_limits<std::int64_t>::min()}},
      json{{"a key with \"quotes\"", 1}},
      json{{"back\\slash", 1}},
      json{{"tab\there", 1}},
      json{{"caf\u00e9", 1}},
      json{{"dev", 1.5}},
      json{{"dev", "text"}},
      json{{"dev", true}},
      json{{"dev", nullptr}},
      json{{"dev", {{"nested", 1}}}},
  };
  for (const json& c : cases) {
    const MutableJSONDict clock = MutableJSONDict::coerce("vector_clock", c);
    EXPECT_EQ(clock.text(), c.dump());
    EXPECT_TRUE(clock.has_text(c.dump())) << c.dump();
    // A trailing space leaves the JSON equal in meaning, but has_text compares the text itself and
    // must say no.
    EXPECT_FALSE(clock.has_text(c.dump() + " ")) << c.dump();
    // Any other text is not the clock's: one cut short, or with any one byte changed.
    const std::string text = c.dump();
    EXPECT_FALSE(clock.has_text(text.substr(0, text.size() - 1))) << text;
    for (std::size_t i = 0; i < text.size(); ++i) {
      std::string other = text;
      // Puts 'x' at this position, or 'y' where an 'x' already stands, so the changed text is
      // certain to differ in exactly one byte.
      other[i] = other[i] == 'x' ? 'y' : 'x';
      EXPECT_FALSE(clock.has_text(other)) << other;
    }
  }
}

using Defaults = ModelTest;

// A stored clock that is not an object (as a peer might deliver it) reads back as an empty clock.
TEST_F(Defaults, StoredClockThatIsNoObjectReadsAsEmpty) {
  add_tenant_rows();
  // Written through SQL because assigning to the record would go through coerce, which refuses a
  // list. The commit lets the second session see it.
  session().execute("UPDATE store SET vector_clock = '[1, 2]' WHERE uuid = :u", {{"u", kStore}});
  session().commit();
  auto other = open_session();
  auto store = other->get<models::Store>(kStore);
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->vector_clock.empty());
}

TEST_F(Defaults, NewTenantRowGetsKeyTimesClockAndTenantIdentifiers) {
  add_tenant_rows();
  auto c = std::make_shared<models::Customer>();
  c->name = "Ada";
  c->phone = "0801";
  session().add(c);
  session().commit();

  // The test sets a name and a phone and nothing else. The remaining values are read from the
  // object without a refresh, so the commit has to put keys, defaults and tenant identifiers back
  // onto it.
  EXPECT_TRUE(std::regex_match(c->uuid, kUuid4)) << c->uuid;
  EXPECT_EQ(c->store_uuid, kStore);
  EXPECT_EQ(c->branch_uuid, kBranch);
  EXPECT_EQ(c->device_uuid, kDevice);
  EXPECT_EQ(c->deleted, false);
  EXPECT_EQ(c->vector_clock.json(), (json{{kDevice, 1}}));
  EXPECT_FALSE(c->last_synced);
  // Read through SQL, since the pattern describes the stored text and not the value held in
  // memory.
  EXPECT_TRUE(std::regex_match(stored("customer", "created_at", c->uuid).as_text(), kStoredTime));
  EXPECT_TRUE(std::regex_match(stored("customer", "last_updated", c->uuid).as_text(), kStoredTime));
  EXPECT_EQ(c->rfm_segment, "New");
  EXPECT_EQ(c->purchase_count, 0);
  EXPECT_EQ(c->total_spent, 0.0);
}

TEST_F(Defaults, WriterValuesAreKept) {
  add_tenant_rows();
  auto c = std::make_shared<models::Customer>();
  c->uuid = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
  c->name = "Ada";
  c->phone = "0801";
  // No branch row has this key and the commit still succeeds, so a customer's branch need not
  // exist in the branch table. The setting names kBranch, which must not replace the value.
  c->branch_uuid = "branch-of-the-writer";
  session().add(c);
  session().commit();
  EXPECT_EQ(stored("customer", "uuid", c->uuid).as_text(), "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
  EXPECT_EQ(stored("customer", "branch_uuid", c->uuid).as_text(), "branch-of-the-writer");
}

TEST_F(Defaults, BranchOfTheSignedInUserComesBeforeTheSetting) {
  add_tenant_rows();
  // BRANCH_UUID is still set to kBranch by the fixture, so both sources are present and the result
  // shows which one wins.
  settings().set_user_branch("branch-of-the-user");
  auto c = std::make_shared<models::Customer>();
  c->name = "Ada";
  c->phone = "0801";
  session().add(c);
  session().commit();
  EXPECT_EQ(stored("customer", "branch_uuid", c->uuid).as_text(), "branch-of-the-user");
}

TEST_F(Defaults, SettingsAndScoringRowsCarryTheirDefaults) {
  add_tenant_rows();
  auto s = std::make_shared<models::Settings>();
  auto r = std::make_shared<models::RFMSettings>();
  session().add(s);
  session().add(r);
  session().commit();
  EXPECT_EQ(s->business_name, "My Business");
  EXPECT_EQ(s->business_address, "123 Main St, City, State");
  EXPECT_EQ(s->receipt_header, "Thank you for your purchase!");
  EXPECT_EQ(s->receipt_footer, "Thank you for your business!");
  EXPECT_EQ(s->nav_bar_color, "#343a40");
  EXPECT_EQ(s->primary_color, "#6366f1");
  EXPECT_EQ(s->secondary_color, "#8b5cf6");
  EXPECT_EQ(s->tertiary_color, "#10b981");
  EXPECT_EQ(s->setup_completed, false);
  // Only the length of the default phone number is checked, at most 20 characters; its content is
  // left open.
  EXPECT_LE(std::string(models::kDefaultBusinessPhone).size(), 20u);

  EXPECT_EQ(r->recency_weight, 1.0);
  EXPECT_EQ(r->high_monetary_threshold, 3);
  // The nine segments, stored in their order.
  const std::string text = stored("rfm_settings", "segment_definitions", r->uuid).as_text();
  // An ordered parse keeps the keys as they stand in the stored text. The plain json type would
  // sort them and put at_risk first, hiding a wrong order.
  const auto parsed = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"champions", "loyal", "potential_loyalist", "new_customers",
                                            "promising", "attention_needed", "at_risk", "dormant", "lost"}));
  // Parsed again as plain json, so within a segment the order of the keys does not matter.
  EXPECT_EQ(json::parse(parsed["at_risk"].dump()),
            (json{{"min_r", 1},
                  {"min_f", 3},
                  {"min_m", 3},
                  {"description", "Haven't purchased recently, but used to purchase frequently"}}));
}

// Unlike the category in the tenant guard test, this row is accepted while STORE_UUID is absent,
// and its store column stays NULL.
TEST_F(Defaults, DeviceRegistryRowIsNamedAfterTheComputerAndNotRefusedWithoutStore) {
  // A till before its enrolment: no store, no branch.
  settings().set("STORE_UUID", std::nullopt);
  settings().set("BRANCH_UUID", std::nullopt);
  auto d = std::make_shared<models::DeviceRegistry>();
  d->stable_identifier = "till-1";
  session().add(d);
  session().commit();
  EXPECT_TRUE(d->device_name && !d->device_name->empty());
  EXPECT_EQ(d->activation_status, "pending");
  EXPECT_EQ(d->is_active, false);
  EXPECT_TRUE(stored("device_registry", "store_uuid", d->uuid).is_null());
}

// No store, branch or device rows are added here, yet the operation log takes their identifiers
// from the settings and is stored. Log rows can therefore be written before the rows they name
// exist.
TEST_F(Defaults, RowsOfTheLogTables) {
  auto op = std::make_shared<models::OperationLog>();
  op->table_name = "customer";
  op->record_uuid = "r-1";
  op->operation = "INSERT";
  auto cycle = std::make_shared<models::SyncLog>();
  // The sync log's device is set by hand, whereas the operation log's device is left to be filled
  // from the settings.
  cycle->device_uuid = kDevice;
  auto event = std::make_shared<models::SecurityLog>();
  event->event_type = "login_failed";
  session().add(op);
  session().add(cycle);
  session().add(event);
  session().commit();
  EXPECT_TRUE(std::regex_match(op->uuid, kUuid4));
  EXPECT_EQ(op->status, "PENDING");
  EXPECT_EQ(op->retry_count, 0);
  EXPECT_EQ(op->store_uuid, kStore);
  EXPECT_EQ(op->branch_uuid, kBranch);
  EXPECT_EQ(op->device_uuid, kDevice);
  EXPECT_TRUE(op->timestamp);
  EXPECT_FALSE(op->next_retry_at);
  EXPECT_EQ(cycle->sync_type, "regular");
  EXPECT_EQ(cycle->records_pushed, 0);
  EXPECT_TRUE(cycle->start_time);
  EXPECT_EQ(event->severity, "INFO");
}

// ---- Tenant guard -------------------------------------------------------------------------------

TEST_F(Defaults, TenantRowWithoutStoreOrDeviceIsRefused) {
  add_tenant_rows();
  struct Case {
    const char* missing_setting;
    const char* message;
  };
  const Case cases[] = {
      {"STORE_UUID", "CRITICAL: Cannot create category record. STORE_UUID is missing from app config."},
      {"DEVICE_UUID", "CRITICAL: Cannot create category record. DEVICE_UUID is missing from app config."},
  };
  for (const auto& c : cases) {
    // Both settings are restored in each round, because the previous round removed one of them.
    // The second case then fails on the device alone, with the store present.
    settings().set("STORE_UUID", kStore);
    settings().set("DEVICE_UUID", kDevice);
    settings().set(c.missing_setting, std::nullopt);
    auto cat = std::make_shared<models::Category>();
    cat->name = std::string("Grains ") + c.missing_setting;
    session().add(cat);
    try {
      // One session serves both rounds, so a refused commit has to leave it usable for the query
      // below and for the next category.
      session().commit();
      ADD_FAILURE() << "written without " << c.missing_setting;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_TRUE(session().execute("SELECT uuid FROM category").empty());
  }
}

TEST_F(Defaults, UserRowsAreNeitherFilledNorRefused) {
  // BRANCH_UUID is still set, so the NULL branch checked below shows that user rows are not filled
  // even when a value is at hand.
  settings().set("STORE_UUID", std::nullopt);
  auto u = std::make_shared<models::User>();
  u->username = "ada";
  u->password_hash = std::string(162, 'h');  // longer than the declared width, stored whole
  session().add(u);
  session().commit();
  EXPECT_TRUE(stored("user", "store_uuid", u->uuid).is_null());
  EXPECT_TRUE(stored("user", "branch_uuid", u->uuid).is_null());
  EXPECT_EQ(stored("user", "password_hash", u->uuid).as_text().size(), 162u);
  EXPECT_EQ(u->role, "user");
  EXPECT_FALSE(u->active);
}

// ---- Numbers and dates ---------------------------------------------------------------------------

TEST_F(Defaults, FixedPointColumnsRoundOnWrite) {
  add_tenant_rows();
  auto p = add_product("SKU-1");
  auto purchase = std::make_shared<models::PurchaseExpense>();
  purchase->date = orm::Date{std::chrono::year{2026}, std::chrono::month{3}, std::chrono::day{1}};
  session().add(purchase);
  // Flushed first, so that purchase->uuid is there for the item to refer to.
  session().flush();
  auto item = std::make_shared<models::PurchaseExpenseItem>();
  item->purchase_uuid = purchase->uuid;
  item->product_uuid = p->uuid;
  // Three decimals are kept: 2.12549 × 1000 is 2125.49, which rounds to 2125 and is stored as
  // 2.125.
  item->quantity = 2.12549;
  item->quantity_base_units = 2.125;
  item->unit_cost = 10;
  item->unit_cost_per_base = 10;
  item->line_total = 21.25;
  auto equity = std::make_shared<models::OwnerEquityTransaction>();
  equity->transaction_type = "initial_capital";
  equity->amount = 1234.5;
  equity->date = purchase->date;
  session().add(item);
  session().add(equity);
  session().commit();

  EXPECT_EQ(stored("purchase_expense_item", "quantity", item->uuid).as_real(), 2.125);
  // Neither quantity_per_unit nor unit_name was assigned, so these are the defaults of a single
  // piece.
  EXPECT_EQ(stored("purchase_expense_item", "quantity_per_unit", item->uuid).as_real(), 1.0);
  EXPECT_EQ(stored("purchase_expense_item", "unit_name", item->uuid).as_text(), "Piece");
  EXPECT_EQ(stored("owner_equity_transaction", "amount", equity->uuid).as_real(), 1234.50);
  EXPECT_EQ(stored("purchase_expense", "date", purchase->uuid).as_text(), "2026-03-01");
  EXPECT_EQ(purchase->payment_status, "unpaid");
  EXPECT_EQ(purchase->balance, 0.0);
}

// ---- Uniqueness and delete rules -------------------------------------------------------------------

TEST_F(Defaults, UniquenessHoldsOverTheWholeTableDeletedRowsIncluded) {
  add_tenant_rows();
  auto first = std::make_shared<models::Customer>();
  first->name = "Ada";
  first->phone = "0801";
  // An empty text, not an absent value. It occupies the unique e-mail, which the third case runs
  // into.
  first->email = "";
  first->deleted = true;
  session().add(first);
  session().commit();

  struct Case {
    const char* name;
    // An unset optional leaves the column NULL, which is different from "". An unset store is
    // filled from the settings.
    std::optional<std::string> phone, email, store;
    bool refused;
  };
  // Each case isolates one column. The third uses a new phone, so only the empty e-mail can clash;
  // the last two differ in phone and both lack an e-mail, showing that NULLs do not clash with
  // each other.
  const Case cases[] = {
      {"same phone as a deleted customer", "0801", std::nullopt, std::nullopt, true},
      {"same phone in another store", "0801", std::nullopt, "other-store", true},
      {"empty e-mail taken once already", "0802", "", std::nullopt, true},
      {"no e-mail, like others", "0803", std::nullopt, std::nullopt, false},
      {"no e-mail again", "0804", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    if (c.store) {
      // The other store must exist before the customer names it, so that a refusal is due to the
      // phone number and not to an unresolved store.
      session().execute("INSERT INTO store (uuid, name, created_at, vector_clock) VALUES (:u, 'x', :t, '{}')",
                        {{"u", *c.store}, {"t", models::now_value()}});
      session().commit();
    }
    auto next = std::make_shared<models::Customer>();
    next->name = "Bea";
    next->phone = c.phone;
    next->email = c.email;
    next->store_uuid = c.store;
    session().add(next);
    bool refused = false;
    try {
      session().commit();
    } catch (const orm::IntegrityError& e) {
      // Only a uniqueness violation counts as a refusal. Another integrity error leaves the flag
      // false and shows up as a mismatch in the cases that expect one.
      refused = e.kind() == orm::ConstraintKind::kUnique;
    }
    EXPECT_EQ(refused, c.refused) << c.name;
  }
}

TEST_F(Defaults, DeleteRulesOfTheDatabase) {
  add_tenant_rows();
  auto user = std::make_shared<models::User>();
  user->username = "ada";
  user->password_hash = "h";
  user->branch_uuid = kBranch;
  session().add(user);
  session().flush();
  auto code = std::make_shared<models::DeviceActivation>();
  code->store_uuid = kStore;
  code->branch_uuid = kBranch;
  code->activation_code_hash = "digest";
  code->expires_at = models::utcnow();
  code->created_by_user_uuid = user->uuid;
  session().add(code);
  // Points the store back at the user, which gives the deletion below two referring rows to act
  // on: the store and the activation code.
  session().execute("UPDATE store SET owner_id = :u", {{"u", user->uuid}});
  session().commit();

  // Deleting through SQL leaves the work to the rules in the schema. Both referring rows survive
  // with their reference set to NULL. This comes before the store's deletion, which removes the
  // activation code altogether.
  session().execute("DELETE FROM \"user\" WHERE uuid = :u", {{"u", user->uuid}});
  EXPECT_TRUE(stored("store", "owner_id", kStore).is_null());
  EXPECT_TRUE(stored("device_activation", "created_by_user_uuid", code->uuid).is_null());

  // Here the rule is the opposite one: the branch and the activation code belong to the store and
  // go with it.
  session().execute("DELETE FROM store WHERE uuid = :u", {{"u", kStore}});
  EXPECT_TRUE(session().execute("SELECT uuid FROM branch").empty());
  EXPECT_TRUE(session().execute("SELECT uuid FROM device_activation").empty());
  session().commit();
}

// `store.owner_id` and `user.store_uuid` point at each other: both rows new in one flush still end up
// linked both ways, and so do a purchase and its new supplier debt.
TEST_F(Defaults, RowsThatReferToEachOtherAreStoredInOneFlush) {
  // add_tenant_rows is not called, because the store has to be new in the same flush as its owner.
  auto store = std::make_shared<models::Store>();
  store->uuid = kStore;
  store->store_uuid = kStore;
  store->name = "Corner Shop";
  auto owner = std::make_shared<models::User>();
  owner->uuid = "44444444-4444-4444-8444-444444444444";
  owner->username = "owner";
  owner->password_hash = "h";
  owner->store_uuid = kStore;
  store->owner_id = owner->uuid;
  // Added before the store it refers to, and the purchase below is added before its debt. The
  // order of the add calls must therefore not decide whether the references resolve.
  session().add(owner);
  session().add(store);
  // This database has no branch row, so the setting is dropped and the purchase and the debt are
  // not filled with kBranch.
  settings().set("BRANCH_UUID", std::nullopt);
  auto debt = std::make_shared<models::FinancialInstrument>();
  debt->uuid = "55555555-5555-4555-8555-555555555555";
  debt->type = "Debt";
  debt->amount = debt->outstanding_balance = 70;
  debt->start_date = orm::Date{std::chrono::year{2026}, std::chrono::month{2}, std::chrono::day{1}};
  debt->status = "Outstanding";
  auto purchase = std::make_shared<models::PurchaseExpense>();
  purchase->date = debt->start_date;
  purchase->financial_instrument_uuid = debt->uuid;
  session().add(purchase);
  session().add(debt);
  session().commit();

  EXPECT_EQ(stored("store", "owner_id", kStore).as_text(), owner->uuid);
  EXPECT_EQ(stored("user", "store_uuid", owner->uuid).as_text(), kStore);
  EXPECT_EQ(stored("purchase_expense", "financial_instrument_uuid", purchase->uuid).as_text(), debt->uuid);
}

// "Changed at" columns of the data layer move at every update of the row.
TEST_F(Defaults, UpdateStampsOfTheDataLayer) {
  add_tenant_rows();
  auto p = add_product("SKU-1");
  session().commit();
  const std::string long_ago = "2000-01-01 00:00:00.000000+00:00";
  // Sets the stamp far back through SQL, so the test does not rely on measurable time passing
  // between two commits.
  session().execute("UPDATE product SET updated_at = :t", {{"t", long_ago}});
  session().commit();
  // Brings the old stamp into the object, so that the next update starts from the stored state.
  session().refresh(*p);
  p->description = "long grain";
  session().commit();
  // Comparing as text is sound because both values use the same fixed-width UTC form, in which
  // later times sort higher.
  EXPECT_GT(stored("product", "updated_at", p->uuid).as_text(), long_ago);
}

// A binding that ends leaves a later binding in place.
TEST(TenantSettings, EndingAnOlderBindingKeepsTheLatest) {
  auto first = std::make_shared<models::MapTenantSettings>();
  auto second = std::make_shared<models::MapTenantSettings>();
  first->set("STORE_UUID", "first");
  second->set("STORE_UUID", "second");
  models::set_tenant_settings(first);
  models::set_tenant_settings(second);
  // The argument says whose binding is ending. The second settings are bound by now, so the call
  // must change nothing; clearing regardless would cut off the later owner.
  models::clear_tenant_settings(first.get());
  EXPECT_EQ(models::tenant_setting("STORE_UUID"), "second");
  // This time the argument is the current binding, so it is removed and a lookup finds no value.
  models::clear_tenant_settings(second.get());
  EXPECT_EQ(models::tenant_setting("STORE_UUID"), std::nullopt);
}

// ---- DeviceDeletionTracker -------------------------------------------------------------------------

TEST(DeviceDeletionTracker, ThresholdsInWholeDays) {
  using models::DeviceDeletionTracker;
  // The tracker's state is static and shared by the whole process, so the test clears it at the
  // start and again at the end.
  DeviceDeletionTracker::clear();
  const auto now = models::utcnow();
  // 29 days and 23 hours count as 29 whole days, still inside the default limit, while exactly 30
  // days is outside. The spare hour keeps a slow run from pushing this entry over the line.
  DeviceDeletionTracker::mark_deleted_at("young", now - std::chrono::days(29) - std::chrono::hours(23));
  DeviceDeletionTracker::mark_deleted_at("old", now - std::chrono::days(30));
  EXPECT_TRUE(DeviceDeletionTracker::was_deleted_by_device("young"));
  EXPECT_FALSE(DeviceDeletionTracker::was_deleted_by_device("old"));
  EXPECT_FALSE(DeviceDeletionTracker::was_deleted_by_device("never"));
  DeviceDeletionTracker::cleanup_old_tracking();
  // With a limit of 100 days a 30-day-old entry would still count if it were held, so the negative
  // answer shows that the cleanup removed it and not merely that it is too old.
  EXPECT_FALSE(DeviceDeletionTracker::was_deleted_by_device("old", 100));
  EXPECT_TRUE(DeviceDeletionTracker::was_deleted_by_device("young"));
  DeviceDeletionTracker::clear();
}

}  // namespace
}  // namespace kov::testing
