// The owner's actions on the store's accounts: what each writes, its event line, and its refusals,
// which write nothing.
#include "services/owner/accounts.h"

#include "models/stock_sales.h"
#include "services/users/account_support.h"

namespace kov::testing {
namespace {

namespace owner = services::owner;
using services::RefusalKind;
using Accounts = AccountTest;

// The account starts without a display name, and approval fills it with the username. Role, active
// flag and name are checked after a refresh, so they are the stored values and not what the object
// held before the call.
TEST_F(Accounts, ApprovalActivatesWithTheRoleAndNamesANamelessAccount) {
  auto pending = add_account("nameless", "user");
  auto done = owner::approve_user(session(), *owner_, pending->uuid, "manager");
  ASSERT_TRUE(done.ok());
  session().refresh(*pending);
  EXPECT_TRUE(pending->active);
  EXPECT_EQ(pending->role, "manager");
  EXPECT_EQ(pending->name, "nameless");
  EXPECT_EQ(log_lines(),
            std::vector<std::string>{"Owner 'boss' approved user 'nameless' with role 'manager'"});
}

TEST_F(Accounts, RefusalsNameTheirReasonAndWriteNothing) {
  // The other store's rows come first, because the stranger's account is created as belonging to
  // that store.
  add_tenant_rows("other-store", "other-branch");
  auto cashier = add_account("till", "user");
  auto stranger = add_account("stranger", "user", std::string("other-store"));
  // Each case holds a callable, so nothing runs while the table is built; the calls happen in the
  // loop, after hash_before is taken. Kind and message are both pinned because the same situation
  // is answered differently by each operation: a user of another store is not_found on approval, a
  // conflict on a role change or deletion, and forbidden on a password reset.
  struct Case {
    const char* what;
    std::function<services::Refusal()> run;
    RefusalKind kind;
    std::string message;
  } cases[] = {
      {"approve a user of another store",
       [&] { return owner::approve_user(session(), *owner_, stranger->uuid, "user").refusal(); },
       RefusalKind::not_found, "User not found."},
      {"approve oneself",
       [&] { return owner::approve_user(session(), *owner_, owner_->uuid, "user").refusal(); },
       RefusalKind::conflict, "Cannot approve this user."},
      {"approve as owner",
       [&] { return owner::approve_user(session(), *owner_, cashier->uuid, "owner").refusal(); },
       RefusalKind::invalid, "Invalid role selected."},
      {"reject oneself", [&] { return owner::reject_user(session(), *owner_, owner_->uuid).refusal(); },
       RefusalKind::conflict, "Cannot reject this user."},
      {"role of another store's user",
       [&] { return owner::change_user_role(session(), *owner_, stranger->uuid, "admin").refusal(); },
       RefusalKind::conflict, "Cannot change this user role."},
      {"role beyond the three",
       [&] { return owner::change_user_role(session(), *owner_, cashier->uuid, "root").refusal(); },
       RefusalKind::invalid, "Invalid role selected."},
      {"reset another store's password",
       [&] {
         // The password pair is valid here, so the store of the target account is the only ground
         // for refusal.
         return owner::reset_user_password(session(), *owner_, stranger->uuid, "longenough", "longenough")
             .refusal();
       },
       RefusalKind::forbidden, "You do not have permission to reset this password."},
      {"reset with a short password",
       [&] {
         // Both entries match, which leaves the length of five as the only broken rule.
         return owner::reset_user_password(session(), *owner_, cashier->uuid, "short", "short").refusal();
       },
       RefusalKind::invalid, "Password must be at least 8 characters and match."},
      {"reset with a mismatch",
       [&] {
         // The entries differ only in the case of the last letter and are ten characters long, so
         // the comparison must be exact and length cannot be the cause. Both faults share one
         // message.
         return owner::reset_user_password(session(), *owner_, cashier->uuid, "longenough", "longenougH")
             .refusal();
       },
       RefusalKind::invalid, "Password must be at least 8 characters and match."},
      {"block oneself", [&] { return owner::toggle_user_block(session(), *owner_, owner_->uuid).refusal(); },
       RefusalKind::conflict, "Cannot block this user."},
      {"delete another store's user",
       [&] { return owner::delete_user(session(), *owner_, stranger->uuid).refusal(); },
       RefusalKind::conflict, "Cannot delete this user."},
  };
  // Taken before any case runs, so that the comparison at the end covers both refused resets of
  // this account.
  const std::string hash_before = cashier->password_hash.value_or("");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const services::Refusal refusal = c.run();
    EXPECT_EQ(refusal.kind, c.kind);
    EXPECT_EQ(refusal.message, c.message);
  }
  // Checked once after all the cases, so a write by any one of them would show up here. Refreshing
  // replaces what the objects hold with what is stored.
  for (const auto& user : {cashier, stranger, owner_}) {
    session().refresh(*user);
    // Only the owner may be active. The other two accounts were added as pending, and the refused
    // approvals must have left them so.
    EXPECT_FALSE(user->active && user != owner_);
    EXPECT_FALSE(user->blocked);
    EXPECT_FALSE(user->deleted.value_or(false));
  }
  EXPECT_EQ(cashier->role, "user");
  EXPECT_EQ(cashier->password_hash, hash_before);
  // Refused actions leave no event line either; the log records only what was done.
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(Accounts, CreationListsEveryBrokenRuleAndCreatesAnActiveAccountOfTheStore) {
  add_account("taken", "user");
  // Breaks four rules at once: no name, a username of two characters, a password of five, and a
  // role that cannot be given out. The messages come back joined by line breaks in the order name,
  // username, password, role, and the text below depends on that order.
  auto refused = owner::add_user(session(), *owner_, {"", "ta", "short", "owner", std::nullopt});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.refusal().message,
            "Full name is required\nUsername must be at least 3 characters\nPassword must be at least 8 "
            "characters\nInvalid role selected");
  // Everything else in this input is valid, so the name already in use is the sole reason.
  EXPECT_EQ(owner::add_user(session(), *owner_, {"Taken", "taken", "longenough", "user", std::nullopt})
                .refusal()
                .message,
            "Username already exists");

  // Seven two-byte letters and a digit make eight characters, exactly the minimum, in 15 bytes of
  // UTF-8. The check_password call below then shows that such text survives hashing and
  // comparison.
  auto done = owner::add_user(session(), *owner_, {"Ana", "ana", "ñññññññ1", "admin", std::string(kDevice)});
  ASSERT_TRUE(done.ok());
  auto stored = session().get<models::User>(done.value()->uuid);
  EXPECT_TRUE(stored->active);
  EXPECT_EQ(stored->store_uuid, kStore);
  EXPECT_EQ(stored->device_uuid, kDevice);
  EXPECT_TRUE(stored->check_password("ñññññññ1"));
  EXPECT_EQ(log_lines(), std::vector<std::string>{"Owner 'boss' added user 'ana' with role 'admin'"});
}

// The calls build on one another, and the expected log lists them in the same order, so moving a
// call means moving its line.
TEST_F(Accounts, RoleResetAndBlockWriteTheirFieldAndOneLineEach) {
  auto cashier = add_account("till", "user");
  ASSERT_TRUE(owner::change_user_role(session(), *owner_, cashier->uuid, "admin").ok());
  ASSERT_TRUE(owner::reset_user_password(session(), *owner_, cashier->uuid, "newsecret", "newsecret").ok());
  auto blocked = owner::toggle_user_block(session(), *owner_, cashier->uuid);
  ASSERT_TRUE(blocked.ok());
  EXPECT_TRUE(blocked.value()->blocked);
  // Blocking is a toggle: the first call blocked the account and this identical one lifts the
  // block. A caller that repeats the request undoes it.
  EXPECT_FALSE(owner::toggle_user_block(session(), *owner_, cashier->uuid).value()->blocked);
  session().refresh(*cashier);
  EXPECT_EQ(cashier->role, "admin");
  EXPECT_TRUE(cashier->check_password("newsecret"));
  // A reset by the owner also sets this flag, so the new password is meant to last only until the
  // user picks another.
  EXPECT_TRUE(cashier->force_password_change.value_or(false));
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "Owner 'boss' changed 'till' role from 'user' to 'admin'",
                             "Owner 'boss' reset password for user 'till'",
                             "Owner 'boss' blocked user 'till'",
                             "Owner 'boss' unblocked user 'till'",
                         }));
}

TEST_F(Accounts, AUserWhoSoldIsBlockedAndAnyOtherDeleted) {
  auto seller = add_account("seller", "user");
  auto idle = add_account("idle", "user");
  // A soft-deleted sale of another store counts too: the history still names its seller.
  auto sale = std::make_shared<models::Sale>();
  sale->user_uuid = seller->uuid;
  sale->total = 10;
  sale->deleted = true;
  session().add(sale);
  session().commit();

  // Both outcomes count as success, so ok() alone does not tell them apart. The caller has to read
  // blocked_instead to know whether the account was deleted or merely blocked.
  auto kept = owner::delete_user(session(), *owner_, seller->uuid);
  ASSERT_TRUE(kept.ok());
  EXPECT_TRUE(kept->blocked_instead);
  auto gone = owner::delete_user(session(), *owner_, idle->uuid);
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->blocked_instead);
  session().refresh(*seller);
  session().refresh(*idle);
  EXPECT_TRUE(seller->blocked);
  // Blocked and deleted exclude each other here: the seller keeps a live row that the sale can
  // still refer to, while the idle user is marked deleted.
  EXPECT_FALSE(seller->deleted.value_or(false));
  EXPECT_TRUE(idle->deleted.value_or(false));
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"Owner 'boss' blocked user 'seller' - has existing sales",
                                                   "Owner 'boss' deleted user 'idle'"}));
}

// Rejection keeps the row and marks it deleted, which is why the account can still be refreshed
// afterwards. It was not active before and must not become so.
TEST_F(Accounts, RejectionSoftDeletesAPendingUser) {
  auto pending = add_account("pending", "user");
  ASSERT_TRUE(owner::reject_user(session(), *owner_, pending->uuid).ok());
  session().refresh(*pending);
  EXPECT_TRUE(pending->deleted.value_or(false));
  EXPECT_FALSE(pending->active);
  EXPECT_EQ(log_lines(), std::vector<std::string>{"Owner 'boss' rejected user 'pending'"});
}

}  // namespace
}  // namespace kov::testing
