// The cash-drawer list with its filters, and the settlement of a closed drawer through its states:
// the notes it appends, the status it moves to, and what it refuses.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "finance_dashboard/finance_fixture.h"
#include "support/till_rows.h"

namespace kov::finance_testing {
namespace {

// Plants drawer rows with add_shift, sends requests through logged-in test clients, and judges the
// outcome from template values, JSON replies, flashes and the rows read back. The three helpers
// split that path: listed reads what the page shows, settle posts the form, and stored looks at
// the database afterwards. List tests compare uuids in order, so sorting is checked along with
// filtering. Settlement tests go through stored because a reply alone can't show that a refused
// request left the row untouched or that two concurrent notes both survived.
class CashDrawers : public FinanceTill {
 protected:
  // Posts as the owner unless a client is passed. The signed notes expected below end in "by
  // owner", so they rely on that default.
  web::TestResponse settle(const std::string& uuid, web::MultiDict form, web::TestClient* c = nullptr) {
    web::RequestOptions o;
    o.form = std::move(form);
    return (c ? *c : owner()).post("/finance/cash_drawers/" + uuid + "/settle", o);
  }
  // Copies the row out, so the result stays usable after the session closes. The pointer from get
  // is dereferenced unchecked: the uuid must be that of an existing row. A new session per call
  // reads what the request stored, not an object loaded earlier.
  std::shared_ptr<models::POSShift> stored(const std::string& uuid) {
    orm::Session s = db();
    return std::make_shared<models::POSShift>(*s.get<models::POSShift>(orm::Value(uuid)));
  }
  // Keeps the page's order, which the callers compare. A wrong status is only recorded as a
  // failure, and the rows are still read.
  std::vector<std::string> listed(const std::string& query) {
    const auto r = owner().get("/finance/cash_drawers" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    for (const auto& s : r.last_template().values["shifts"]) out.push_back(s["uuid"]);
    return out;
  }
};

TEST_F(CashDrawers, ListsTheStoresLiveDrawersNewestFirstByEachFilter) {
  // Starts are UTC instants; the filter's days are the shop's, an hour ahead of UTC, as the page shows
  // the starts: the shop's 3 May runs from 2 May 23:00 to 3 May 23:00 UTC.
  app().settings().set("APP_TIMEZONE_OFFSET", 3600);
  // With the hour added, this drawer starts at 10:00 on the shop's 4 May.
  const auto open = add_shift({.start = "2024-05-04 09:00:00", .status = "Open"});
  // Exactly midnight opening the shop's 3 May, so the start bound must include its own instant.
  const auto first = add_shift({.start = "2024-05-02 23:00:00"});
  // The last microsecond of the shop's 3 May: an end bound cut to whole seconds at 23:59:59 would
  // lose it. It is also the one Settled drawer and the one of the owner, which lets it answer the
  // status and user filters alone.
  const auto last =
      add_shift({.start = "2024-05-03 22:59:59.999999", .status = "Settled", .user = owner_->uuid});
  // One second before the shop's 3 May. A filter that took the day as a UTC one would still leave
  // this out, but would also drop "first", an instant later.
  const auto before = add_shift({.start = "2024-05-02 22:59:59"});
  // This row and the next lie at noon on 3 May, inside the dates of most cases, so only the
  // deleted flag and the store can keep them out.
  add_shift({.start = "2024-05-03 12:00:00", .deleted = true});
  add_shift({.start = "2024-05-03 12:00:00", .store = OTHER_STORE});

  // Empty parameters filter nothing, the status is matched with its case, both days are inclusive,
  // and a start after the end selects no drawer.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {open, last, first, before}},
      {"?status=&user_uuid=&start_date=&end_date=", {open, last, first, before}},
      {"?status=Settled", {last}},
      {"?status=settled", {}},
      {"?user_uuid=" + owner_->uuid, {last}},
      {"?start_date=2024-05-03&end_date=2024-05-03", {last, first}},
      {"?end_date=2024-05-03", {last, first, before}},
      {"?start_date=2024-05-04", {open}},
      {"?start_date=2024-05-04&end_date=2024-05-03", {}},
      {"?start_date=03/05/2024", {open, last, first, before}},  // unreadable: no bound, and a warning
  };
  for (const auto& [query, expected] : cases) {
    SCOPED_TRACE(query);
    EXPECT_EQ(listed(query), expected);
  }
}

TEST_F(CashDrawers, PageCarriesTheFiltersBackAndTheStoresActiveUsers) {
  // The unreadable date has to come back as typed, not blanked or reformatted, while parameters
  // that were not sent come back as null.
  const auto r = owner().get("/finance/cash_drawers?status=Closed&start_date=03/05/2024");
  const Json& v = r.last_template().values;
  EXPECT_EQ(r.last_template().name, "finance/cash_drawers.html");
  EXPECT_EQ(v["active_page"], "cash_drawers");
  EXPECT_EQ(v["current_status"], "Closed");
  EXPECT_EQ(v["start_date"], "03/05/2024");
  EXPECT_TRUE(v["end_date"].is_null());
  EXPECT_TRUE(v["current_user_uuid"].is_null());
  EXPECT_EQ(kov::testing::flashes(owner(), r)[0],
            Json({"warning", "Invalid date; showing the default period."}));
  // A set ignores order and duplicates; the order of the names is checked in the next test.
  std::set<std::string> names;
  for (const auto& u : v["users"]) names.insert(u["username"]);
  EXPECT_EQ(names, (std::set<std::string>{"admin", "cashier", "colleague", "owner"}));
}

TEST_F(CashDrawers, NamesEachPersonByNameOrElseLoginInTheListTheFilterAndTheDialog) {
  // The person's name where the account has one; the login where it has none or only spaces.
  const std::pair<std::shared_ptr<models::User>, std::optional<std::string>> renamed[] = {
      {cashier_, "Bola Adeyemi"}, {colleague_, std::nullopt}, {admin_, "   "}};
  {
    orm::Session s = db();
    // nullopt stores no name at all and "   " stores one of spaces only; both must fall back to
    // the login.
    for (const auto& [user, name] : renamed) s.get<models::User>(orm::Value(user->uuid))->name = name;
    s.commit();
  }
  // Without a user the drawer belongs to the cashier. The start days descend, so the newest-first
  // list gives cashier, colleague, admin.
  add_shift({.start = "2026-03-10 08:00:00"});
  add_shift({.start = "2026-03-09 08:00:00", .user = colleague_->uuid});
  add_shift({.start = "2026-03-08 08:00:00", .user = admin_->uuid});

  const auto r = owner().get("/finance/cash_drawers");
  const Json& v = r.last_template().values;
  std::vector<std::string> cashiers;
  for (const auto& shift : v["shifts"]) cashiers.push_back(shift["cashier"]);
  EXPECT_EQ(cashiers, (std::vector<std::string>{"Bola Adeyemi", "colleague", "admin"}));
  // The filter offers the same names, in their order whatever the case of their first letters.
  std::vector<std::string> offered;
  for (const auto& u : v["users"]) offered.push_back(u["shown_name"]);
  // A plain byte comparison would put "Bola Adeyemi" first, as 'B' (66) sorts before 'a' (97).
  EXPECT_EQ(offered, (std::vector<std::string>{"admin", "Bola Adeyemi", "colleague", "owner"}));
  // The page shows that name in the column, the filter and the settle button that titles its dialog.
  for (const std::string shown :
       {">Bola Adeyemi</td>", ">Bola Adeyemi</option>", "data-cashier=\"Bola Adeyemi\""})
    EXPECT_NE(r.body.find(shown), std::string::npos) << shown;
  // The angle brackets limit the search to an element's whole text, so the word inside an
  // attribute name such as data-cashier doesn't count.
  EXPECT_EQ(r.body.find(">cashier<"), std::string::npos) << "the login shows where the person has a name";
  // The finance dashboard's latest drawers name them alike.
  EXPECT_EQ(owner().get("/finance/dashboard").last_template().values["recent_shifts"][0]["cashier"],
            "Bola Adeyemi");
}

// "[<action> on YYYY-MM-DD HH:MM:SS by owner]\nNote: <reason>"
std::string header_of(const std::string& action) {
  // The brackets are escaped because the result is used as a regex. The action goes in unescaped,
  // so it must hold no regex metacharacters. The digits check the shape of the time, not its
  // value.
  return "\\[" + action + " on \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d by owner\\]";
}

TEST_F(CashDrawers, SettlementMovesTheStatusAndAppendsASignedNote) {
  struct Case {
    std::string status;
    std::optional<std::string> notes;
    std::string is_final;  // empty: not sent
    std::string reason;
    std::string new_status;
    std::string notes_pattern;
  };
  const std::string partial = header_of("Note Added / Partially Settled"), settled = header_of("Settled");
  // Only the exact text "true" makes a settlement final; "True" and "1" leave it partial. Old
  // notes stay in front, joined by one newline, and null or empty notes add no blank line. A
  // reason of three spaces is accepted: after existing notes it stays, giving four spaces behind
  // "Note:", while without earlier notes nothing follows the colon.
  const Case cases[] = {
      {"Closed", std::nullopt, "true", "Counted again", "Settled", settled + "\nNote: Counted again"},
      {"Closed", "Short by 10", "", "Asked the cashier", "Partially Settled",
       "Short by 10\n" + partial + "\nNote: Asked the cashier"},
      {"Partially Settled", "x", "", "Second note", "Partially Settled",
       "x\n" + partial + "\nNote: Second note"},
      {"Partially Settled", "x", "true", "Done", "Settled", "x\n" + settled + "\nNote: Done"},
      {"Closed", "", "", "Fine", "Partially Settled", partial + "\nNote: Fine"},
      {"Closed", std::nullopt, "True", "Not final", "Partially Settled", partial + "\nNote: Not final"},
      {"Closed", std::nullopt, "1", "Not final", "Partially Settled", partial + "\nNote: Not final"},
      {"Closed", std::nullopt, "", "   ", "Partially Settled", partial + "\nNote:"},
      {"Closed", "x", "", "   ", "Partially Settled", "x\n" + partial + "\nNote:    "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + " / " + c.notes.value_or("(none)") + " / " + c.is_final + " / '" + c.reason +
                 "'");
    // A new drawer for each case, since a settlement changes the status and notes the next case
    // would start from.
    const auto uuid = add_shift({.status = c.status, .notes = c.notes});
    web::MultiDict form = {{"settle_reason", c.reason}};
    // Leaves the field out altogether, instead of sending it empty.
    if (!c.is_final.empty()) form.add("is_final", c.is_final);
    const auto r = settle(uuid, form);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), Json({{"success", true}, {"message", "Cash drawer settled."}}));
    const auto s = stored(uuid);
    EXPECT_EQ(s->status, c.new_status);
    // regex_match must cover the whole text, so anything extra before or after the note fails too.
    // Null notes become "" and fail the match instead of throwing.
    EXPECT_TRUE(std::regex_match(s->notes.value_or(""), std::regex(c.notes_pattern)))
        << s->notes.value_or("");
    // The recorded cash is documented, never corrected.
    EXPECT_DOUBLE_EQ(s->expected_cash.value_or(0), 100);
    EXPECT_DOUBLE_EQ(s->actual_cash.value_or(0), 90);
    // Counted minus expected: 90 - 100 = -10, so a shortage is negative.
    EXPECT_DOUBLE_EQ(s->difference.value_or(0), -10);
  }
  const auto uuid = add_shift({});
  const auto r = settle(uuid, {{"settle_reason", "ok"}});
  // The flash is worded differently from the JSON message and appears on the page the same client
  // loads next.
  EXPECT_EQ(kov::testing::flashes(owner(), owner().get("/finance/cash_drawers"))[0],
            Json({"success", "Cash drawer has been successfully marked as settled."}));
}

TEST_F(CashDrawers, SettlementRefusesInItsOrderAndChangesNothing) {
  const auto open = add_shift({.status = "Open"});
  const auto settled = add_shift({.status = "Settled", .notes = "done"});
  const auto other = add_shift({.store = OTHER_STORE});
  const auto gone = add_shift({.deleted = true});
  const auto closed = add_shift({.notes = "as closed"});
  const std::string status_message = "Only Closed or Partially Settled drawers can be updated.";
  struct Case {
    std::string uuid;
    web::MultiDict form;
    int code;
    std::string message;
  };
  // The cases fix the order of the checks: the drawer is looked up first, then its status, then
  // the reason. Another store's drawer with an empty form gives 404, not 400, and an open one with
  // an empty form gets the status message, not the one about the reason.
  const Case cases[] = {
      {"no-such-drawer", {{"settle_reason", "x"}}, 404, "Cash drawer not found."},
      {other, {}, 404, "Cash drawer not found."},
      {gone, {{"settle_reason", "x"}}, 404, "Cash drawer not found."},
      {open, {}, 400, status_message},
      {open, {{"settle_reason", "x"}}, 400, status_message},
      {settled, {{"settle_reason", "x"}, {"is_final", "true"}}, 400, status_message},
      {closed, {}, 400, "A reason or note is required."},
      {closed, {{"settle_reason", ""}, {"is_final", "true"}}, 400, "A reason or note is required."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uuid + " " + std::to_string(c.code));
    const auto r = settle(c.uuid, c.form);
    EXPECT_EQ(r.status, c.code);
    EXPECT_EQ(r.json(), Json({{"success", false}, {"message", c.message}}));
  }
  // A body sent as JSON carries no form field.
  web::RequestOptions o;
  // The drawer is closed and the reason is present, so only its place in the JSON body can cause
  // the refusal.
  o.json = {{"settle_reason", "x"}};
  const auto r = owner().post("/finance/cash_drawers/" + closed + "/settle", o);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["message"], "A reason or note is required.");
  // Read after every refused post, so a write made by one of them before its refusal would show
  // here.
  EXPECT_EQ(stored(closed)->notes, "as closed");
  EXPECT_EQ(stored(closed)->status, "Closed");
  EXPECT_EQ(stored(settled)->notes, "done");
  EXPECT_EQ(stored(other)->status, "Closed");
}

TEST_F(CashDrawers, TwoSettlementsAtOnceKeepBothNotes) {
  const auto uuid = add_shift({.notes = "closing note"});
  // Each thread gets its own client, and this one is logged in before the threads start.
  auto admin = client_of("admin");
  web::TestResponse a, b;
  std::thread first([&] { a = settle(uuid, {{"settle_reason", "from the owner"}}); });
  // If both requests read "closing note" and each wrote back its own addition, the later write
  // would erase the other's note.
  std::thread second([&] { b = settle(uuid, {{"settle_reason", "from the admin"}}, admin.get()); });
  // Both joins must come before a and b are read, as the threads write them.
  first.join();
  second.join();
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(b.status, 200) << b.body;
  const std::string notes = stored(uuid)->notes.value_or("");
  // Either request may go first, so each note is searched for on its own and no order is assumed.
  EXPECT_NE(notes.find("Note: from the owner"), std::string::npos) << notes;
  EXPECT_NE(notes.find("Note: from the admin"), std::string::npos) << notes;
  // rfind from position 0 can only match at the start, so this checks that the original note still
  // leads.
  EXPECT_EQ(notes.rfind("closing note", 0), 0u);
  // Neither form sends is_final, and a partially settled drawer accepts further notes, so the
  // second request succeeds and the status stays partial.
  EXPECT_EQ(stored(uuid)->status, "Partially Settled");
}

}  // namespace
}  // namespace kov::finance_testing
