// Two real tills of one store that work apart and then sync in turn. Each test binary of this folder
// starts two till processes (proof_till, each over its own data folder and encrypted database),
// registers an owner on the first, enrols both in the store's main branch of the cloud stand-in (real
// tables, real PostgreSQL), signs the owner in on the first and a manager of the branch on the second,
// and opens a shift on each. A test cuts both off the cloud (`apart`), makes and changes the same
// things on both through their pages, then lets them sync one after the other (`sync_in_turn`) and
// reads what each till and the cloud hold. A test that asks for a third till of the store (`ThreeTills`)
// has one more, enrolled and signed in like the second.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sync_proof/support.h"

namespace kov::two_tills {

using sync_proof::Json;
using sync_proof::Page;
using sync_proof::TillProcess;
using sync_proof::TillUser;
using sync_proof::WebUser;

struct Till {
  std::string name;  // "till-a", "till-b", "till-c"
  std::unique_ptr<TillProcess> process;
  std::unique_ptr<TillUser> user;
  std::string username;
  std::string device_key_digest;
  std::string device_uuid;
};

// The order two tills sync in after working apart: the first comes back, syncs until its outbox is
// empty and goes quiet again, then the second, then the first once more (to pull what the second
// brought), and at last both together until both are quiet.
enum class Order { kAThenB, kBThenA };
const char* order_name(Order order);
inline const std::vector<Order>& both_orders() {
  static const std::vector<Order> orders = {Order::kAThenB, Order::kBThenA};
  return orders;
}

class TwoTills : public ::testing::Test {
 public:
  static void SetUpTestSuite() { start_store(2); }
  static void TearDownTestSuite();

 protected:
  // Starts `tills` till processes (two or three) of one new store, enrolled and signed in.
  static void start_store(int tills);

  void SetUp() override;
  void TearDown() override;

  static Till& a();
  static Till& b();
  // Every till of the store, in order: a and b, and c where the test has three.
  static const std::vector<Till*>& tills();
  static Till& first(Order order) { return order == Order::kAThenB ? a() : b(); }
  static Till& second(Order order) { return order == Order::kAThenB ? b() : a(); }
  static sync_proof::Cloud& cloud();

  static const std::string& store_uuid();
  static const std::string& branch_uuid();
  static const std::string& owner_username();
  static const std::string& password();
  // A text no other test of the run uses, for names, SKUs and phones: "<prefix><stamp><counter>".
  static std::string unique(const std::string& prefix);

  // Cuts the till off the cloud: every request it makes with its device key is dropped before the
  // cloud reads it, as a lost connection would be. Its pages keep working.
  static void go_offline(Till& till);
  static void come_back(Till& till);
  // Every till off the cloud, each waited for until no sync cycle of it is running.
  static void apart();

  // Brings the till back, waits until its outbox holds nothing pending and a cycle that started after
  // that has ended well (its pull saw everything the cloud held), then cuts it off again unless
  // `stay_online`. Fails the test (and answers false) when that takes longer than `timeout`.
  static bool sync_alone(Till& till, bool stay_online = false,
                         std::chrono::seconds timeout = std::chrono::seconds(90));
  // First, second, first again, then both online until both are quiet; both stay online.
  static bool sync_in_turn(Order order);
  // Each till of `turns` alone in turn (a till may come more than once), then every till online until
  // all are quiet; all stay online.
  static bool sync_in_turn(const std::vector<Till*>& turns);
  // Every till online until every outbox is empty and each has ended a good cycle after the others'
  // last push.
  static bool settle(std::chrono::seconds timeout = std::chrono::seconds(120));

  // What the till holds: every row of every synchronised table (/_test/dump), and its outbox by status.
  static Json dump(Till& till);
  static Json outbox(Till& till);
  // The till's sync conflicts page as the store's owner sees it.
  static Page conflicts_page(Till& till);
  // A text as a page writes it (an apostrophe escaped), and how many times the page says it.
  static std::string as_page_writes(std::string text);
  static std::size_t times_told(const Page& page, const std::string& text);
  // The customer's edit form as the till shows it (a customer row of a dump), sent back allowing
  // credit up to `limit`; whether the till took it.
  static bool edit_limit(Till& till, const Json& customer_row, double limit);
  // The live (not deleted) rows of a dump's table whose `column` equals `value`.
  static std::vector<Json> rows_where(const Json& dump, const std::string& table, const std::string& column,
                                      const Json& value);
  // The cloud's rows of the store's table matching a PostgREST query (e.g. "name=eq.Tea").
  static Json cloud_rows(const std::string& table, const std::string& query = "");
  // Adds a failure for every pending or given-up outbox row of every till.
  static void expect_outboxes_empty();
  // Adds a failure for every row or column of a synchronised table that another till holds otherwise
  // than the first (sync_proof::compare_dumps).
  static void expect_tills_agree();

  // The product form as the till shows it, sent back with the given price and minimum stock.
  static void edit_product(Till& till, const std::string& uuid, const std::string& name, const std::string& sku,
                           double price, int min_stock);
  // Every till and the cloud hold `column` of the row as `value`.
  static void expect_everywhere(const std::string& table, const std::string& uuid, const std::string& column,
                                double value);
  // Stamps are the tills' clocks: an edit made after this is the later by a margin no clock step blurs.
  static void pause_between_edits();

  static bool is_deleted(const Json& row);
  static double number(const Json& value);  // a number stored as text, integer or real
};

// Three real tills of one store: a and b as in TwoTills, and c, enrolled in the same branch with a
// device key of its own and signed in as another manager of it.
class ThreeTills : public TwoTills {
 public:
  static void SetUpTestSuite() { start_store(3); }

 protected:
  static Till& c();
  // The tills named by letters, in their order: "cba" is c, b, a.
  static std::vector<Till*> in_order(const std::string& letters);
};

}  // namespace kov::two_tills
