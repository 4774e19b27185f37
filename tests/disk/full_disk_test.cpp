// The till on a real small file system that fills up: what the cashier is told is what the till holds.
// The data folder (database, key, sessions) lives on a tmpfs; the disk is filled by a filler file before
// a request, or right after a handler's commit (an after-request hook, so the session's save is the
// write that meets the full disk). No error is faked: SQLite itself refuses the writes.
#include <gtest/gtest.h>
#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/damaged_database.h"
#include "platform/logging/logging.h"
#include "pos/pos_fixture.h"
#include "support/small_disk.h"

namespace kov::pos_testing {
namespace {

constexpr const char* SALE_SENTENCE =
    "The till's disk is full: the sale was not recorded. Free some space on the till's disk and try again.";
constexpr const char* CHANGE_SENTENCE =
    "The till's disk is full: this change could not be saved. Free some space on the till's disk and try "
    "again.";
constexpr const char* BANNER =
    "The till's disk is full: the last change could not be saved. Free some space on the till's disk and "
    "try again.";

// A log file on the same disk, written through and flushed at every record as a till's log would be;
// it counts the records it could not write (and throws for them, as spdlog's file sinks do).
class FlushedFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FlushedFileSink(const std::string& path) { file_.open(path); }
  std::atomic<int> failures{0};

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    try {
      file_.write(formatted);
      file_.flush();
    } catch (...) {
      ++failures;
      throw;
    }
  }
  void flush_() override { file_.flush(); }

 private:
  spdlog::details::file_helper file_;
};

// Mounted first, so that the till's temporary folder (made by the fixture below) lies on it.
class OnSmallDisk {
 protected:
  OnSmallDisk() : disk_("32m"), temp_on_disk_(std::in_place, disk_.path()) {}
  kov::testing::SmallDisk disk_;
  std::optional<kov::testing::TempDirsOn> temp_on_disk_;
};

class FullDisk : public OnSmallDisk, public PosTill {
 protected:
  FullDisk() {
    temp_on_disk_.reset();
    const std::filesystem::path db_file = till_.load_config().db_path.value();
    if (db_file.string().rfind(disk_.path().string(), 0) != 0)
      ADD_FAILURE() << "the till's database " << db_file << " is not on the small disk " << disk_.path();
    wal_ = db_file.string() + "-wal";
    admin_ = std::make_unique<web::TestClient>(app());
    add_user("manager", "admin");
    sign_in(*admin_, "manager");
    // A handler that writes and lets the database's error through, as an unforeseen failure would.
    app().add_url_rule("/_test/write", "test_write",
                       [this](web::Request& req) {
                         if (req.form().get("fail") == "other")
                           throw std::runtime_error("something else broke");
                         orm::Session s = db();
                         s.execute("CREATE TABLE IF NOT EXISTS scratch (x TEXT)");
                         s.execute("INSERT INTO scratch VALUES (:x)", {{"x", std::string(8000, 'y')}});
                         s.commit();
                         return web::jsonify({{"success", true}});
                       },
                       {"POST"});
    // The moment right after the handler committed, before the session is saved.
    app().after_request([this](web::Request& req, web::Response resp) {
      if (!fill_after_.empty() && req.endpoint() == fill_after_) {
        fill_after_.clear();
        fill();
      }
      return resp;
    });
    app().settings().set("TESTING", false);  // testing mode keeps the outbox quiet
    // The till's page has been open before the disk fills (its first showing makes the settings row).
    EXPECT_EQ(client().get("/pos/").status, 200);
  }

  // Fills the disk with the databases' write-ahead logs emptied first, so that the next write needs new
  // space (a log already grown would take a few more pages in place).
  void fill() {
    {
      orm::Session s = db();
      s.connection().exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    ASSERT_EQ(std::filesystem::file_size(wal_), 0u) << "the log could not be emptied";
    // The sessions' own log too: a save would otherwise reuse the room an earlier one left in it.
    auto* sessions = dynamic_cast<web::SqliteSessionStore*>(&app().session_store());
    ASSERT_NE(sessions, nullptr) << "the till keeps its sessions in a database";
    sessions->checkpoint();
    disk_.fill();
  }

  struct Holds {
    std::int64_t sales, lines, movements, outbox;
  };
  Holds holds() {
    orm::Session s = db();
    return {s.query<models::Sale>().count(), s.query<models::SaleItem>().count(),
            s.query<models::StockMovement>().where("movement_type = 'sale'").count(),
            s.execute("SELECT COUNT(DISTINCT record_uuid) FROM operation_log WHERE table_name = 'sale'")
                .at(0)[0]
                .as_integer()};
  }
  void expect_holds(const Holds& want, const std::string& moment) {
    const Holds got = holds();
    EXPECT_EQ(got.sales, want.sales) << moment << ": sales";
    EXPECT_EQ(got.lines, want.lines) << moment << ": sale lines";
    EXPECT_EQ(got.movements, want.movements) << moment << ": stock movements";
    EXPECT_EQ(got.outbox, want.outbox) << moment << ": sales in the outbox";
  }

  // The banner's text on the till's page, as the cashier reads it; empty when the page shows none.
  std::string banner() {
    const std::string body = client().get("/pos/").body;
    const std::string mark = "data-testid=\"disk-banner\">";
    const auto at = body.find(mark);
    if (at == std::string::npos) return "";
    std::string text = body.substr(at + mark.size(), body.find("</div>", at) - at - mark.size());
    for (auto quote = text.find("&#39;"); quote != std::string::npos; quote = text.find("&#39;"))
      text.replace(quote, 5, "'");
    return text;
  }

  web::TestResponse pay(const std::string& amount) {
    return checkout({{"payment_mode", "Cash"}, {"amount_paid", amount}});
  }

  std::string wal_;
  std::string fill_after_;  // the endpoint after whose handler the disk fills
  std::unique_ptr<web::TestClient> admin_;
};

TEST_F(FullDisk, ASaleIsRecordedOnceAndTheCashierToldWhatTheTillHolds) {
  const std::string rice = add_product({.name = "Rice", .price = 100, .stock = 10});
  const std::string beans = add_product({.name = "Beans", .price = 40, .cost = 20, .stock = 10});
  ASSERT_EQ(add(rice, {{"quantity", "2"}}).json()["success"], true);

  // 1. Full before the sale's commit: nothing is written, the cart stays, the cashier reads the sentence.
  fill();
  auto refused = pay("200");
  EXPECT_EQ(refused.status, 500);
  EXPECT_NE(refused.headers.get("Content-Type").value_or("").find("application/json"), std::string::npos);
  EXPECT_EQ(refused.json(), (Json{{"success", false}, {"message", SALE_SENTENCE}}));
  expect_holds({0, 0, 0, 0}, "full before the commit");
  EXPECT_EQ(stock_of(rice), 10.0);
  EXPECT_EQ(cart()["cart_items"].size(), 1u) << "the cart is kept for the retry";
  EXPECT_EQ(banner(), BANNER) << "every page says the last write failed";

  // 2. Space again; the disk fills right after the sale's commit, so the emptied cart cannot be saved.
  disk_.free();
  fill_after_ = "pos.checkout";
  auto sold = pay("200");
  ASSERT_EQ(sold.status, 200) << sold.body;
  EXPECT_EQ(sold.json()["success"], true);
  EXPECT_EQ(sold.json()["message"], "Sale completed successfully.");
  const std::string sale = sold.json()["sale_uuid"];
  EXPECT_EQ(sold.json()["receipt_url"], "http://localhost/pos/print_receipt/" + sale);
  expect_holds({1, 1, 1, 1}, "full after the commit");
  EXPECT_EQ(stock_of(rice), 8.0);
  EXPECT_TRUE(cart()["cart_items"].empty()) << "the sold cart reads as empty on the next request";
  EXPECT_EQ(active_session_lines().size(), 1u) << "the session still holds the sold lines (its save failed)";

  // 3. The cashier, unsure, presses checkout again on the full disk: the same sale is answered.
  auto again = pay("200");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json()["sale_uuid"], sale);
  EXPECT_EQ(again.json()["items"], sold.json()["items"]);
  EXPECT_EQ(again.json()["tendered"], 200.0);
  expect_holds({1, 1, 1, 1}, "retry on the full disk");

  // 4. Space freed: the next scan starts a fresh cart, and its sale carries only its own line.
  disk_.free();
  ASSERT_EQ(add(beans).json()["cart_items"].size(), 1u) << "no sold line comes back";
  auto next = pay("40");
  ASSERT_EQ(next.status, 200) << next.body;
  ASSERT_NE(next.json()["sale_uuid"], sale);
  expect_holds({2, 2, 2, 2}, "after space was freed");
  {
    orm::Session s = db();
    const std::string next_sale = next.json()["sale_uuid"];
    auto lines = s.query<models::SaleItem>().where("sale_uuid = :s", {{"s", next_sale}}).all();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]->product_uuid, beans);
  }
  EXPECT_EQ(stock_of(rice), 8.0);
  EXPECT_EQ(stock_of(beans), 9.0);
  EXPECT_TRUE(cart()["cart_items"].empty());
  EXPECT_EQ(pay("40").json()["message"], "Cart is empty.");
  EXPECT_EQ(banner(), "") << "a good write clears the banner";
}

// A cart lives in the session alone: a change of it that the disk did not keep is answered as failed,
// and what the cart holds afterwards is what the cashier was told.
TEST_F(FullDisk, ACartChangeTheDiskDidNotKeepIsAnsweredAsFailed) {
  const std::string rice = add_product({.name = "Rice", .price = 100, .stock = 10});
  const std::string beans = add_product({.name = "Beans", .price = 40, .cost = 20, .stock = 10});
  ASSERT_EQ(add(rice).json()["success"], true);
  const Json kept = active_session_lines();
  ASSERT_EQ(kept.size(), 1u);

  fill();
  struct Case {
    const char* name;
    std::function<web::TestResponse()> send;
  };
  const Case cases[] = {
      {"adding a line", [&] { return add(beans); }},
      {"changing a line's quantity",
       [&] {
         return client().post("/pos/update_cart_item",
                              script_form({{"index", "0"}, {"quantity", "3"}, {"discount", "0"}, {"custom_price", "100"}}));
       }},
      {"removing a line", [&] { return client().post("/pos/remove_from_cart/0", script_form({})); }},
  };
  for (const Case& c : cases) {
    const auto r = c.send();
    EXPECT_EQ(r.status, 500) << c.name << ": " << r.body;
    EXPECT_EQ(r.json(), (Json{{"success", false}, {"message", CHANGE_SENTENCE}})) << c.name;
    EXPECT_EQ(active_session_lines(), kept) << c.name << ": the cart holds what it held before";
  }
  // A page's cart change (a new cart) says the same on its page, and the open cart stays.
  const auto page = client().post("/pos/new_cart");
  EXPECT_EQ(page.status, 500);
  EXPECT_NE(page.body.find("The till&#39;s disk is full: this change could not be saved."), std::string::npos)
      << page.body;
  EXPECT_EQ(active_session_lines(), kept);
  expect_holds({0, 0, 0, 0}, "cart changes on the full disk");

  // Space again: the cart is as it was before the disk filled, and sells as that.
  disk_.free();
  ASSERT_EQ(cart()["cart_items"].size(), 1u);
  const auto sold = pay("100");
  ASSERT_EQ(sold.status, 200) << sold.body;
  expect_holds({1, 1, 1, 1}, "the kept cart sold");
  EXPECT_EQ(stock_of(rice), 9.0);
  EXPECT_EQ(stock_of(beans), 10.0);
}

// The first line of a cart is lost to the disk with its session's save: the checkout pressed next says
// the disk is full rather than that the cart is empty, and once a save goes through again an empty cart
// is just empty.
TEST_F(FullDisk, ACheckoutOfACartTheTillCouldNotKeepSaysTheDiskIsFull) {
  const std::string rice = add_product({.name = "Rice", .price = 100, .stock = 10});
  fill();
  EXPECT_EQ(add(rice).status, 500) << "the line was not kept";
  const auto refused = pay("100");
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_EQ(refused.json(), (Json{{"success", false}, {"message", SALE_SENTENCE}}));
  expect_holds({0, 0, 0, 0}, "the refused checkout");

  disk_.free();
  ASSERT_EQ(add(rice).json()["success"], true);
  const auto removed = client().post("/pos/remove_from_cart/0", script_form({}));
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(pay("100").json()["message"], "Cart is empty.");
}

TEST_F(FullDisk, APageWriteCommittedBeforeTheSessionSaveFailsIsAnsweredAsDone) {
  const std::string rice = add_product({.name = "Rice", .price = 100, .stock = 10});
  fill_after_ = "inventory.edit_product";
  auto r = admin_->post("/inventory/edit/" + rice, web::RequestOptions{.form = {{"name", "Rice"},
                                                                                {"sku", "RICE-1"},
                                                                                {"cost_price", "50"},
                                                                                {"selling_price", "120"},
                                                                                {"active", "on"}}});
  EXPECT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(r.headers.get("Location").value_or(""), "/inventory/");
  orm::Session s = db();
  EXPECT_EQ(s.get<models::Product>(orm::Value(rice))->selling_price, 120.0);
}

TEST_F(FullDisk, AWriteTheDiskRefusesIsSaidPlainlyAndAsJsonToAScript) {
  // Log records go to a file on the same full disk: they fail, and the answer still comes.
  auto log_file = std::make_shared<FlushedFileSink>((disk_.path() / "till.log").string());
  logging::add_log_handler("app", log_file);
  struct Case {
    const char* name;
    bool scripted;
    const char* fail;
    int status;
    std::string message;  // JSON answers; for a page, a sentence its HTML holds
  };
  const Case cases[] = {
      {"a script's write", true, "", 500, CHANGE_SENTENCE},
      {"a page's write", false, "", 500, CHANGE_SENTENCE},
      {"a script's request failing otherwise", true, "other", 500, app::SERVER_ERROR_MESSAGE},
  };
  fill();
  for (const Case& c : cases) {
    web::RequestOptions o;
    o.form = {{"fail", c.fail}};
    if (c.scripted) o.headers.set("X-Requested-With", "XMLHttpRequest");
    auto r = client().post("/_test/write", o);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.scripted) {
      EXPECT_EQ(r.json(), (Json{{"success", false}, {"message", c.message}})) << c.name;
    } else {
      EXPECT_NE(r.body.find("The till&#39;s disk is full: this change could not be saved."),
                std::string::npos)
          << c.name << ": " << r.body;
      EXPECT_EQ(r.body.find("Internal Server Error"), std::string::npos) << c.name;
    }
  }
  EXPECT_GT(log_file->failures.load(), 0) << "the log file really met the full disk";
  logging::remove_log_handlers("app");
}

}  // namespace
}  // namespace kov::pos_testing
