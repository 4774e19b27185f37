// A till killed mid-checkout (SIGKILL at random points of a write loop on the encrypted file): after
// restart every committed change has its outbox rows and no outbox row outlives a lost change.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "model_test_support.h"

namespace kov::testing {
namespace {

namespace orm = kov::orm;

// A forked writer that is killed and reaped when the guard ends, whatever the test did meanwhile.
class Child {
 public:
  explicit Child(pid_t pid, int reports) : pid_(pid), reports_(reports) {}
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(reports_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits until the child says it has committed once: a fixed delay would kill a slow child (under a
  // sanitizer, on a busy machine) before it wrote anything. False when it ends or stays silent.
  bool wait_for_first_commit(std::chrono::milliseconds limit) {
    pollfd p{reports_, POLLIN, 0};
    char byte = 0;
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && ::read(reports_, &byte, 1) == 1;
  }

 private:
  pid_t pid_;
  int reports_;  // read end of the pipe the child reports on
};

class KilledCheckout : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    add_tenant_rows();
    product_ = add_product("CRASH-1");
    product_->stock = 1000;
    session().commit();
    session_.reset();  // the children open their own connections; no connection crosses fork()
  }

  // The child's loop: checkouts (a customer, a stock movement, the product's cached stock) until killed.
  // After its first commit it writes one byte to `report`.
  [[noreturn]] void write_forever(int run, int report) {
    try {
      auto s = open_session();
      auto product = s->get<models::Product>(orm::Value(product_->uuid));
      for (int i = 0;; ++i) {
        auto customer = std::make_shared<models::Customer>();
        customer->name = "Buyer";
        customer->phone = std::to_string(run) + "-" + std::to_string(i);
        s->add(customer);
        auto movement = std::make_shared<models::StockMovement>();
        movement->product_uuid = product->uuid;
        movement->quantity = -1;
        movement->movement_type = "sale";
        movement->previous_stock = product->stock;
        movement->current_stock = product->stock - 1;
        s->add(movement);
        product->stock -= 1;
        s->commit();
        if (i == 0 && ::write(report, "c", 1) != 1) break;
      }
    } catch (...) {
    }
    ::_exit(1);
  }

  std::shared_ptr<models::Product> product_;
};

TEST_F(KilledCheckout, EveryCommittedChangeKeepsItsOutboxRows) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // Killed at a random point after the first commit: mid-statement, mid-commit or between commits.
  std::uniform_int_distribution<int> delay_ms(0, 60);
  constexpr int kRuns = 20;
  for (int run = 0; run < kRuns; ++run) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(report[0]);
      write_forever(run, report[1]);
    }
    ::close(report[1]);
    Child child(pid, report[0]);
    ASSERT_TRUE(child.wait_for_first_commit(std::chrono::minutes(2))) << "run " << run << ": no commit";
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
  }

  // Restart: a new connection recovers the write-ahead log of the killed writers.
  auto s = open_session();
  EXPECT_EQ(s->execute("PRAGMA integrity_check").at(0).at(0).as_text(), "ok");
  const auto count = [&](const std::string& sql) { return s->execute(sql).at(0).at(0).as_integer(); };
  const auto customers = count("SELECT COUNT(*) FROM customer");
  ASSERT_GT(customers, 0) << "the children committed checkouts before they were killed";
  for (const char* table : {"customer", "stock_movement"}) {
    SCOPED_TRACE(table);
    const std::string t = orm::quote_identifier(table);
    EXPECT_EQ(count("SELECT COUNT(*) FROM " + t +
                    " r WHERE NOT EXISTS (SELECT 1 FROM operation_log o WHERE "
                    "o.record_uuid = r.uuid AND o.operation = 'INSERT' AND o.status = 'PENDING')"),
              0)
        << "committed records without their outbox row";
    EXPECT_EQ(count("SELECT COUNT(*) FROM operation_log o WHERE o.table_name = '" + std::string(table) +
                    "' AND NOT EXISTS (SELECT 1 FROM " + t + " r WHERE r.uuid = o.record_uuid)"),
              0)
        << "outbox rows of changes that were never committed";
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM stock_movement"), customers) << "checkouts are whole";
  // The product's many updates share one renewed pending row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_log WHERE table_name = 'product' AND operation = 'UPDATE'"),
            1);
  EXPECT_EQ(count("SELECT 1000 - CAST(stock AS INTEGER) FROM product"), customers);
}

}  // namespace
}  // namespace kov::testing
