// Two tills apart both add a staff account of one user name, and that person signs in and sells on
// each. Whichever comes back first, the store ends with one account of the name, on both tills and in
// the cloud, both sales made under it and nothing left in an outbox. Two accounts of two user names
// that were given one e-mail stay two: the later waits until one of them has another e-mail.
#include <gtest/gtest.h>

#include "platform/crypto/crypto.h"
#include "platform/crypto/password.h"
#include "two_tills/two_tills.h"

namespace kov::two_tills {
namespace {

class Staff : public TwoTills {};

TEST_F(Staff, OneUserNameAddedOnBothTillsEndsAsOneAccountWithBothSales) {
  for (Order order : both_orders()) {
    SCOPED_TRACE(order_name(order));
    apart();
    const std::string username = unique("clerk_");
    std::vector<std::string> sales;
    for (Till* t : {&a(), &b()}) {
      SCOPED_TRACE(t->name);
      const std::string product = t->user->add_product(unique("Soap "), unique("SO-"), 50, 80, 10);
      t->user->seed({{"users", {{{"username", username}, {"password", password()}, {"role", "admin"},
                                  {"branch_uuid", branch_uuid()}}}}});
      // The person signs in on each till while it is apart from the cloud, and sells.
      TillUser clerk(t->process->url());
      clerk.sign_in(username, password());
      clerk.ensure_shift();
      const auto sale = clerk.sell({{product, 1}});
      ASSERT_TRUE(sale) << "the clerk could not sell on " << t->name;
      sales.push_back(*sale);
    }
    ASSERT_TRUE(sync_in_turn(order));

    const Json accounts = cloud_rows("user", "username=eq." + username);
    ASSERT_EQ(accounts.size(), 1u) << accounts.dump();
    const std::string account = accounts[0]["uuid"];
    for (const std::string& sale : sales) {
      const Json rows = cloud_rows("sale", "uuid=eq." + sale);
      ASSERT_EQ(rows.size(), 1u) << sale;
      EXPECT_EQ(rows[0]["user_uuid"], account) << sale;
      EXPECT_EQ(cloud_rows("sale_item", "sale_uuid=eq." + sale).size(), 1u) << sale;
    }
    for (Till* t : {&a(), &b()}) {
      SCOPED_TRACE(t->name);
      const Json held = dump(*t);
      const auto users = rows_where(held, "user", "username", username);
      ASSERT_EQ(users.size(), 1u);
      EXPECT_EQ(users[0]["uuid"], account);
      for (const std::string& sale : sales) {
        const auto rows = rows_where(held, "sale", "uuid", sale);
        ASSERT_EQ(rows.size(), 1u) << sale;
        EXPECT_EQ(rows[0]["user_uuid"], account) << sale;
      }
    }
    expect_outboxes_empty();
    // The second till's account gave way to the first's: each till's sync page tells it once.
    ASSERT_TRUE(settle());
    const std::string record = "staff account \u201c" + username + "\u201d";
    const Page gave_way = conflicts_page(second(order));
    EXPECT_EQ(times_told(gave_way, "Two records with the same user name became one: this till's " + record +
                                       " gave way to the store's record of that user name"),
              1u)
        << gave_way.body;
    const Page kept = conflicts_page(first(order));
    EXPECT_EQ(times_told(kept, "Two records with the same user name became one: the staff account made on till "
                               "\u201c"),
              times_told(kept, "Two records with the same user name became one: the staff account made on "));
    EXPECT_EQ(times_told(kept, " gave way to this till's " + record + ", the store's record of that user name"), 1u)
        << kept.body;
    EXPECT_EQ(times_told(kept, "this till's " + record + " gave way"), 0u);
  }
}

TEST_F(Staff, TwoAccountsGivenOneEmailStayTwoAndWaitForTheOwnerToChangeOne) {
  for (Order order : both_orders()) {
    SCOPED_TRACE(order_name(order));
    apart();
    const std::string email = unique("staff") + "@shop.test";
    const std::vector<std::string> usernames = {unique("clerk_a_"), unique("clerk_b_")};
    std::vector<std::string> sales;
    std::vector<Till*> tills = {&a(), &b()};
    for (std::size_t i = 0; i < tills.size(); ++i) {
      Till& t = *tills[i];
      SCOPED_TRACE(t.name);
      const std::string product = t.user->add_product(unique("Soap "), unique("SO-"), 50, 80, 10);
      t.user->seed({{"users", {{{"username", usernames[i]}, {"password", password()}, {"role", "admin"},
                                {"email", email}, {"branch_uuid", branch_uuid()}}}}});
      TillUser clerk(t.process->url());
      clerk.sign_in(usernames[i], password());
      clerk.ensure_shift();
      const auto sale = clerk.sell({{product, 1}});
      ASSERT_TRUE(sale) << "the clerk could not sell on " << t.name;
      sales.push_back(*sale);
    }
    ASSERT_TRUE(sync_alone(first(order)));

    // The later account reaches the cloud's refusal of the e-mail and waits: never given up, never
    // joined with the other, and the sync page asks for another e-mail.
    Till& late = second(order);
    const std::size_t late_index = &late == &a() ? 0 : 1;
    come_back(late);
    sync_proof::Page page;
    const bool asked = sync_proof::wait_until(
        [&] {
          page = late.user->web().get("/sync/dashboard");
          // The cycle's own report may name the refusal a moment before the held row's line does.
          return page.contains("Another staff account already has this e-mail") &&
                 page.contains("waiting for another e-mail on one of the two accounts");
        },
        std::chrono::seconds(60), std::chrono::milliseconds(250));
    ASSERT_TRUE(asked) << page.body.substr(0, 4000);
    EXPECT_FALSE(page.contains("23505")) << "the cloud's own words stay in the log";
    EXPECT_EQ(outbox(late).value("DEAD_LETTER", 0), 0) << outbox(late).dump();
    EXPECT_EQ(cloud_rows("user", "username=eq." + usernames[late_index]).size(), 0u);
    const Json first_account = cloud_rows("user", "username=eq." + usernames[1 - late_index]);
    ASSERT_EQ(first_account.size(), 1u);
    EXPECT_EQ(first_account[0]["email"], email);

    // Its holder gives it another e-mail on their profile page; then everything goes.
    const std::string other_email = unique("other") + "@shop.test";
    TillUser holder(late.process->url());
    holder.sign_in(usernames[late_index], password());
    const sync_proof::Page changed = holder.web().post_form(
        "/user/profile/update", {{"update_email", "1"}, {"email", other_email}});
    ASSERT_EQ(changed.status, 302) << changed.body.substr(0, 500);
    ASSERT_TRUE(settle());

    const std::vector<std::string> emails = {late_index == 0 ? other_email : email,
                                             late_index == 1 ? other_email : email};
    std::vector<std::string> accounts;
    for (std::size_t i = 0; i < usernames.size(); ++i) {
      const Json rows = cloud_rows("user", "username=eq." + usernames[i]);
      ASSERT_EQ(rows.size(), 1u) << usernames[i];
      EXPECT_EQ(rows[0]["email"], emails[i]) << usernames[i];
      accounts.push_back(rows[0]["uuid"]);
      const Json sale = cloud_rows("sale", "uuid=eq." + sales[i]);
      ASSERT_EQ(sale.size(), 1u) << sales[i];
      EXPECT_EQ(sale[0]["user_uuid"], accounts[i]) << "each sale stays its clerk's";
    }
    for (Till* t : tills) {
      SCOPED_TRACE(t->name);
      // A pulled account refused by the till's own e-mail earlier is applied at a later cycle.
      const bool both = sync_proof::wait_until(
          [&] {
            const Json held = dump(*t);
            return rows_where(held, "user", "username", usernames[0]).size() == 1 &&
                   rows_where(held, "user", "username", usernames[1]).size() == 1;
          },
          std::chrono::seconds(60), std::chrono::milliseconds(250));
      ASSERT_TRUE(both);
      const Json held = dump(*t);
      for (std::size_t i = 0; i < usernames.size(); ++i) {
        const auto users = rows_where(held, "user", "username", usernames[i]);
        EXPECT_EQ(users[0]["uuid"], accounts[i]);
        EXPECT_EQ(users[0]["email"], emails[i]);
        const auto sale = rows_where(held, "sale", "uuid", sales[i]);
        ASSERT_EQ(sale.size(), 1u);
        EXPECT_EQ(sale[0]["user_uuid"], accounts[i]);
        TillUser person(t->process->url());
        EXPECT_NO_THROW(person.sign_in(usernames[i], password())) << usernames[i] << " signs in";
      }
    }
    expect_outboxes_empty();
  }
}

// An account remembers the till its person last signed in on (a payout made there names that till).
// Signing in on one till and then on the other moves it everywhere each time: the cloud and the till
// that saw only the sign-in elsewhere hold the same till as the one where it happened.
TEST_F(Staff, AnAccountNamesTheTillItsPersonLastSignedInOnEverywhere) {
  const std::string username = unique("clerk_");
  a().user->seed({{"users", {{{"username", username}, {"password", password()}, {"role", "admin"},
                              {"branch_uuid", branch_uuid()}}}}});
  ASSERT_TRUE(settle());
  for (Till* t : {&b(), &a(), &b()}) {
    SCOPED_TRACE("signed in last on " + t->name);
    TillUser clerk(t->process->url());
    clerk.sign_in(username, password());
    ASSERT_TRUE(settle());
    const Json accounts = cloud_rows("user", "username=eq." + username);
    ASSERT_EQ(accounts.size(), 1u) << accounts.dump();
    EXPECT_EQ(accounts[0].value("device_uuid", Json()), Json(t->device_uuid)) << "in the cloud";
    for (Till* holder : {&a(), &b()}) {
      const auto users = rows_where(dump(*holder), "user", "username", username);
      ASSERT_EQ(users.size(), 1u) << holder->name;
      EXPECT_EQ(users[0].value("device_uuid", Json()), Json(t->device_uuid)) << "on " << holder->name;
    }
  }
  expect_outboxes_empty();
}

// An account the cloud made itself (an owner's portal, an onboarding) names no till: every till takes
// it as it is and names no till for it either, until its person signs in somewhere.
TEST_F(Staff, AnAccountTheCloudMadeNamesNoTillUntilItsPersonSignsIn) {
  const std::string username = unique("desk_");
  const std::string hex = crypto::token_hex(16);
  const std::string uuid = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-4" + hex.substr(13, 3) + "-8" +
                           hex.substr(17, 3) + "-" + hex.substr(20, 12);
  cloud().insert("user", Json::array({{{"uuid", uuid},
                                       {"username", username},
                                       {"name", "Desk " + username},
                                       {"role", "admin"},
                                       {"password_hash", crypto::generate_password_hash(password(),
                                                                                        "pbkdf2:sha256:1000")},
                                       {"force_password_change", false},
                                       {"totp_enabled", false},
                                       {"active", true},
                                       {"blocked", false},
                                       {"deleted", false},
                                       {"store_uuid", store_uuid()},
                                       {"branch_uuid", branch_uuid()},
                                       {"vector_clock", Json::object()}}}));
  const auto device_everywhere = [&](const Json& expected) {
    for (Till* holder : tills()) {
      const auto users = rows_where(dump(*holder), "user", "uuid", uuid);
      ASSERT_EQ(users.size(), 1u) << holder->name;
      EXPECT_EQ(users[0].value("device_uuid", Json()), expected) << "on " << holder->name;
    }
    const Json in_cloud = cloud_rows("user", "uuid=eq." + uuid);
    ASSERT_EQ(in_cloud.size(), 1u);
    EXPECT_EQ(in_cloud[0].value("device_uuid", Json()), expected) << "in the cloud";
  };
  ASSERT_TRUE(settle());
  device_everywhere(Json());
  expect_tills_agree();

  TillUser desk(b().process->url());
  desk.sign_in(username, password());
  ASSERT_TRUE(settle());
  device_everywhere(Json(b().device_uuid));
  expect_tills_agree();
  expect_outboxes_empty();
}

}  // namespace
}  // namespace kov::two_tills
