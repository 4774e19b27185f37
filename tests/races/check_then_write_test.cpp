// Two workers of one till, each on its own connection to the encrypted database file, check the same
// rows and then write them: the last unit, the last open balance, one open shift. The second worker is
// made to write at the worst moment for the first: while the handler under test starts the statement
// that reads what it checks. A handler that holds the write lock by then keeps the other worker out
// until it commits (the other then finds its own check failing); one that does not lets the other
// commit between its check and its write, and both succeed where only one may.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "inventory/purchase_fixture.h"
#include "models/finance.h"
#include "models/logs.h"
#include "services/transaction.h"

namespace kov::inventory_testing {
namespace {

// The other worker's turn, run from a statement hook on the handler's connections. The state is
// process-wide because pooled connections keep the hook after the test's application has gone.
struct OtherWorker {
  std::atomic<bool> armed{false};
  std::string needle;                      // a statement text that holds it starts the turn
  std::function<bool(orm::Session&)> act;  // its check then write; true when it wrote
  std::function<orm::Session()> session;   // a connection of its own that does not wait for the lock
  enum class Turn { kNotYet, kLockedOut, kWrote, kRefused } turn = Turn::kNotYet;

  static OtherWorker& get() {
    static OtherWorker worker;
    return worker;
  }

  static int on_statement(unsigned type, void*, void*, void* text) {
    thread_local bool inside = false;  // the worker's own statements
    OtherWorker& w = get();
    if (type != SQLITE_TRACE_STMT || inside || !w.armed || !text) return 0;
    if (w.turn == Turn::kWrote || w.turn == Turn::kRefused) return 0;
    if (!std::strstr(static_cast<const char*>(text), w.needle.c_str())) return 0;
    inside = true;
    try {
      orm::Session s = w.session();
      w.turn = w.act(s) ? Turn::kWrote : Turn::kRefused;
    } catch (const orm::OperationalError&) {
      w.turn = Turn::kLockedOut;  // the handler holds the write lock
    }
    inside = false;
    return 0;
  }
};

class CheckThenWrite : public MissingStockTill {
 protected:
  void SetUp() override {
    MissingStockTill::SetUp();
    // Every connection the requests open gets the hook; the other worker opens its own through the
    // original factory with no busy wait, so a held lock answers "busy" at once.
    auto original = app().extension<orm::Database>(app::DB_EXTENSION);
    const orm::ConnectionFactory factory = original->factory();
    auto events = original->events();
    orm::SessionOptions impatient = original->options();
    impatient.busy_timeout = std::chrono::milliseconds(0);
    patient_ = original;
    OtherWorker::get().session = [factory, events, impatient] {
      return orm::Session(factory(), events, impatient);
    };
    app().set_extension(app::DB_EXTENSION, std::make_shared<orm::Database>(
                                               [factory] {
                                                 orm::SqliteHandle h = factory();
                                                 sqlite3_trace_v2(h.get(), SQLITE_TRACE_STMT,
                                                                  &OtherWorker::on_statement, nullptr);
                                                 return h;
                                               },
                                               events, original->options()));
  }
  void TearDown() override { OtherWorker::get().armed = false; }

  struct Race {
    const char* name;
    std::function<void()> setup;
    std::string needle;  // the statement that reads what the handler checks
    std::function<bool()> handler;
    std::function<bool(orm::Session&)> other;
    bool exclusive = true;           // only one of the two may succeed
    std::function<void()> verify{};  // the stored state after both
    bool handler_always_succeeds = false;
  };

  void run(const Race& race) {
    SCOPED_TRACE(race.name);
    race.setup();
    OtherWorker& w = OtherWorker::get();
    w.needle = race.needle;
    w.act = race.other;
    w.turn = OtherWorker::Turn::kNotYet;
    w.armed = true;
    const bool handler_wrote = race.handler();
    w.armed = false;
    ASSERT_NE(w.turn, OtherWorker::Turn::kNotYet) << "the handler never ran " << race.needle;
    bool other_wrote = w.turn == OtherWorker::Turn::kWrote;
    if (w.turn == OtherWorker::Turn::kLockedOut) {
      // It waited for the lock: now it takes its turn after the handler's commit.
      orm::Session s = patient_->session();
      other_wrote = race.other(s);
    }
    if (race.exclusive) {
      EXPECT_NE(handler_wrote, other_wrote) << "handler " << handler_wrote;
    }
    if (race.handler_always_succeeds) {
      EXPECT_TRUE(handler_wrote) << "refused for a state that was no longer the stored one";
    }
    if (race.verify) race.verify();
  }

  // The other worker's sale of `quantity` from the branch ledger and the cache, if both hold it. The
  // product is named by the case's setup, after the table is built.
  static std::function<bool(orm::Session&)> other_sells(const std::string& product, double quantity) {
    return [&product, quantity](orm::Session& s) {
      services::WriteTurn turn(s);
      auto p = s.get<models::Product>(orm::Value(product));
      if (p->stock < quantity || p->get_branch_stock(s, std::string(kMain)) < quantity) return false;
      models::MovementRef ref;
      ref.branch_uuid = kMain;
      p->add_stock_movement(s, -quantity, "sale", ref);
      turn.commit();
      return true;
    };
  }

  std::shared_ptr<models::POSShift> shift(const std::string& uuid) {
    orm::Session s = db();
    return s.get<models::POSShift>(orm::Value(uuid));
  }
  std::string open_shift_now() {
    orm::Session s = db();
    auto shift = std::make_shared<models::POSShift>();
    shift->user_uuid = admin_->uuid;
    shift->starting_cash = 100.0;
    shift->status = "Open";
    shift->start_time = models::utcnow();
    s.add(shift);
    s.commit();
    return shift->uuid;
  }
  void close_all_shifts() {
    orm::Session s = db();
    s.execute("UPDATE pos_shift SET status = 'Closed' WHERE status = 'Open'");
    s.commit();
  }
  std::int64_t open_shifts() {
    orm::Session s = db();
    return s.query<models::POSShift>().where("status = 'Open'").count();
  }
  static bool succeeded(const web::TestResponse& r) {
    return r.status == 200 && r.json().value("success", false) == true;
  }
  web::TestResponse post_script(const std::string& url, web::MultiDict form) {
    web::RequestOptions o;
    o.form = std::move(form);
    o.headers.set("X-Requested-With", "XMLHttpRequest");
    return client().post(url, o);
  }

  double ledger(const std::string& product, const std::optional<std::string>& branch = std::nullopt) {
    orm::Session s = db();
    auto p = s.get<models::Product>(orm::Value(product));
    return branch ? p->get_branch_stock(s, branch) : p->calculate_stock_from_movements(s);
  }

  std::shared_ptr<orm::Database> patient_;
};

TEST_F(CheckThenWrite, StockAndBalancesNeverGoWrong) {
  std::string product, purchase, record, customer, sale;
  const std::vector<Race> races = {
      {"checkout of the last unit",
       [&] {
         product = add_product("Last Loaf", 1);
         add_movement(product, 1);
         ASSERT_EQ(post_script("/pos/add_to_cart", {{"product_uuid", product}}).status, 200);
       },
       "FROM \"product\"",
       [&] {
         return succeeded(post_script("/pos/checkout", {{"payment_mode", "Cash"}, {"amount_paid", "150"}}));
       },
       other_sells(product, 1), true,
       [&] {
         EXPECT_DOUBLE_EQ(this->product(product)->stock, 0);
         EXPECT_DOUBLE_EQ(ledger(product), 0);
       }},
      {"transfer of the branch's last units",
       [&] {
         product = add_product("Oil", 8);
         add_movement(product, 8, kMain);
       },
       "FROM \"stock_movement\"",
       [&] {
         return post_form("/inventory/transfer-stock/" + product,
                          {{"to_branch_uuid", kAnnex}, {"quantity", "6"}})
                    .status == 302;
       },
       other_sells(product, 6), true, [&] { EXPECT_DOUBLE_EQ(ledger(product, std::string(kMain)), 2); }},
      {"a write-off of stock sold meanwhile",
       [&] {
         product = add_product("Salt", 5);
         add_movement(product, 5, kMain);
       },
       "FROM \"product\"",
       [&] {
         auto r =
             post_form("/inventory/adjust-stock/" + product,
                       {{"adjustment", "-5"}, {"reason", "Damaged"}, {"stock_deduction_type", "missing"}});
         // Done, it shows the movements; refused, the form again.
         return r.status == 302 && r.location().find("stock-movements") != std::string::npos;
       },
       other_sells(product, 5), false,
       [&] {
         // Whichever came first, the stock is gone and none of it is taken twice: what the sale took is
         // recorded missing by the write-off, not refused.
         EXPECT_DOUBLE_EQ(this->product(product)->stock, 0);
         EXPECT_DOUBLE_EQ(ledger(product), 0);
       },
       true},
      {"two payments on one credit sale",
       [&] {
         product = add_product("Beans", 5);
         add_movement(product, 5, kMain);
         auto c = std::make_shared<models::Customer>();
         c->name = "Ada";
         c->phone = "08000000001";
         c->allow_credit = true;
         c->credit_limit = 1000;
         c->store_uuid = kStore;
         {
           orm::Session s = db();
           s.add(c);
           s.commit();
         }
         customer = c->uuid;
         ASSERT_EQ(post_script("/pos/add_to_cart", {{"product_uuid", product}}).status, 200);
         auto sold = post_script(
             "/pos/checkout", {{"payment_mode", "Cash"}, {"amount_paid", "0"}, {"customer_uuid", customer}});
         ASSERT_TRUE(succeeded(sold)) << sold.body;
         sale = sold.json().value("sale_uuid", "");
       },
       "FROM \"sale\"",
       [&] {
         return succeeded(
             post_json("/customer/" + customer + "/sales/" + sale + "/update", {{"new_payment", 50}}));
       },
       [&](orm::Session& s) {
         services::WriteTurn turn(s);
         auto sold = s.get<models::Sale>(orm::Value(sale));
         sold->amount_paid = sold->amount_paid.value_or(0) + 50;
         sold->calculate_balance(s);
         turn.commit();
         return true;
       },
       false,
       [&] {
         orm::Session s = db();
         EXPECT_DOUBLE_EQ(s.get<models::Sale>(orm::Value(sale))->amount_paid.value_or(0), 100)
             << "one payment was lost";
       },
       true},
      {"payment of the last open balance of a purchase",
       [&] {
         product = add_product("Flour", 0);
         purchase = received({{"items", Json::array({line(product, 2, 50)})}, {"amount_paid", 0}});
       },
       "FROM \"purchase_expense\"",
       [&] {
         return post_json("/inventory/purchases/" + purchase + "/pay", {{"amount", 100}}).status == 200;
       },
       [&](orm::Session& s) {
         services::WriteTurn turn(s);
         auto p = s.get<models::PurchaseExpense>(orm::Value(purchase));
         if (p->balance < 100 - 0.005) return false;
         p->record_payment(s, 100, "other");
         turn.commit();
         return true;
       },
       true,
       [&] {
         EXPECT_DOUBLE_EQ(this->purchase(purchase)->amount_paid, 100);
         EXPECT_DOUBLE_EQ(this->purchase(purchase)->balance, 0);
       }},
      {"deletion of a purchase deleted meanwhile",
       [&] {
         product = add_product("Sugar", 0);
         purchase = received({{"items", Json::array({line(product, 4, 50)})}, {"amount_paid", 200}});
       },
       "FROM \"purchase_expense\"",
       [&] {
         return post_json("/inventory/purchases/" + purchase + "/delete", Json::object()).status == 200;
       },
       [&](orm::Session& s) {
         services::WriteTurn turn(s);
         auto p = s.get<models::PurchaseExpense>(orm::Value(purchase));
         if (p->deleted.value_or(false)) return false;
         s.get<models::Product>(orm::Value(product))->add_stock_movement(s, -4, "purchase_reversal");
         p->deleted = true;
         turn.commit();
         return true;
       },
       true, [&] { EXPECT_DOUBLE_EQ(this->product(product)->stock, 0); }},
      {"resolution of what remains missing",
       [&] {
         product = add_product("Tea", 0);
         Shortfall two;
         two.product = product;
         two.quantity = 2;
         record = add_missing(two);
       },
       "FROM \"missing_stock\"",
       [&] {
         // Done, it goes back to the page it came from; refused, to the register.
         const std::string from = "http://localhost/inventory/product/" + product + "/missing-history";
         return resolve(record, "0", "2", {{"Referer", from}}).location().find("missing-history") !=
                std::string::npos;
       },
       [&](orm::Session& s) {
         services::WriteTurn turn(s);
         auto m = s.get<models::MissingStock>(orm::Value(record));
         if (m->remaining_quantity.value_or(0) < 2) return false;
         m->remaining_quantity = 0.0;
         m->writeoff_quantity += 2;
         m->resolution_status = "complete";
         turn.commit();
         return true;
       },
       true, [&] { EXPECT_DOUBLE_EQ(this->record(record)->remaining_quantity.value_or(-1), 0); }},
  };
  for (const Race& race : races) run(race);
}

TEST_F(CheckThenWrite, OneShiftIsOpenedAndClosedOnce) {
  std::string open;
  const auto other_opens = [&](orm::Session& s) {
    services::WriteTurn turn(s);
    if (s.query<models::POSShift>()
            .where("user_uuid = :u AND status = 'Open'", {{"u", admin_->uuid}})
            .count())
      return false;
    auto shift = std::make_shared<models::POSShift>();
    shift->user_uuid = admin_->uuid;
    shift->starting_cash = 50.0;
    shift->status = "Open";
    shift->start_time = models::utcnow();
    s.add(shift);
    turn.commit();
    return true;
  };
  const auto other_closes = [&](orm::Session& s) {
    services::WriteTurn turn(s);
    auto shift = s.get<models::POSShift>(orm::Value(open));
    if (shift->status != "Open") return false;
    shift->status = "Closed";
    shift->end_time = models::utcnow();
    turn.commit();
    return true;
  };
  const std::vector<Race> races = {
      {"opening", [&] { close_all_shifts(); }, "FROM \"pos_shift\"",
       [&] {
         return succeeded(post_json("/pos/shift/open", {{"starting_cash", 100}}));
       },
       other_opens, true, [&] { EXPECT_EQ(open_shifts(), 1); }},
      {"closing",
       [&] {
         close_all_shifts();
         open = open_shift_now();
       },
       "FROM \"pos_shift\"",
       [&] {
         return succeeded(post_json("/pos/shift/close", {{"actual_cash", 100}}));
       },
       other_closes, true, [&] { EXPECT_EQ(shift(open)->status, "Closed"); }},
      {"a payout while the shift is closed elsewhere",
       [&] {
         close_all_shifts();
         open = open_shift_now();
       },
       "FROM \"pos_shift\"",
       [&] {
         return succeeded(post_json("/pos/shift/payout", {{"amount", 20}, {"description", "Cleaner"}}));
       },
       other_closes, false,
       [&] {
         // A payout counts only in a shift that was open when it was recorded.
         orm::Session s = db();
         auto closed = s.get<models::POSShift>(orm::Value(open));
         for (const auto& e : s.query<models::Expense>().filter_by("shift_uuid", orm::Value(open)).all())
           EXPECT_LE(*e->created_at, *closed->end_time) << "a payout landed on a closed shift";
       }},
  };
  for (const Race& race : races) run(race);
}

TEST_F(CheckThenWrite, FlipsAndRecountsStartFromTheStoredValue) {
  std::string product;
  const std::vector<Race> races = {
      {"deactivating a product deactivated meanwhile", [&] { product = add_product("Soap", 3); },
       "FROM \"product\"",
       [&] { return post_json("/inventory/toggle_active/" + product, Json::object()).status == 200; },
       [&](orm::Session& s) {
         services::WriteTurn turn(s);
         auto p = s.get<models::Product>(orm::Value(product));
         p->active = !p->active.value_or(false);
         turn.commit();
         return true;
       },
       false,
       [&] { EXPECT_EQ(this->product(product)->active, std::optional<bool>(true)) << "one flip was lost"; },
       true},
      {"reconciling while a sale lands",
       [&] {
         product = add_product("Rice", 5);  // the cache has drifted from its ledger of 3
         add_movement(product, 3, kMain);
       },
       "stock_movement NOT INDEXED",
       [&] { return post_json("/inventory/reconcile_all", Json::object()).status == 200; },
       other_sells(product, 1), false,
       [&] { EXPECT_DOUBLE_EQ(this->product(product)->stock, ledger(product)); }, true},
  };
  for (const Race& race : races) run(race);
}

// Deactivation wipes every table once nothing waits to be sent: a sale another worker commits in
// between must either stop the wipe or come after it, never vanish with it.
TEST_F(CheckThenWrite, DeactivationNeverWipesASaleNotYetSent) {
  const std::string product = add_product("Milk", 2);
  add_user("owner1", "owner", kMain);
  web::TestClient owner(app());
  sign_in("owner1", &owner);
  run({"deactivating while a sale is made", [] {}, "FROM \"operation_log\"",
       [&] {
         web::RequestOptions o;
         o.form = {{"password", "secret-pass"}, {"confirm_text", "DEACTIVATE"}};
         owner.post("/auth/deactivate", o);
         orm::Session after = db();
         return after.query<models::Store>().count() == 0;  // wiped
       },
       [&](orm::Session& s) {
         services::WriteTurn turn(s);
         auto p = s.get<models::Product>(orm::Value(product));
         if (!p) return false;  // the till was wiped first: there is nothing to sell
         p->add_stock_movement(s, -1, "sale");
         auto queued = std::make_shared<models::OperationLog>();
         queued->table_name = "stock_movement";
         queued->record_uuid = product;
         queued->operation = "INSERT";
         queued->status = "PENDING";
         s.add(queued);
         turn.commit();
         return true;
       }});
}

}  // namespace
}  // namespace kov::inventory_testing
