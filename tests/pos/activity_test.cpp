// How often a till's request tells the sync manager that the till is in use: once for each write,
// never for a page that only reads.
#include <gtest/gtest.h>

#include <functional>

#include "pos/pos_fixture.h"
#include "sync/sync_utils.h"

namespace kov::pos_testing {
namespace {

// Counts how often the sync layer's activity listener fires while the till's requests run, and
// compares that with an expected number. The fixture's listener raises one counter for as long as
// the fixture lives, and notices_of zeroes it before a single request and reads it afterwards. The
// test drives a table of requests through this against one till and then checks in the database
// what they wrote.
class ActivityNotices : public PosTill {
 protected:
  ActivityNotices() {
    sync::set_activity_listener([this] { ++notices_; });
  }
  ~ActivityNotices() override { sync::set_activity_listener(nullptr); }

  // The notices that one request sent.
  int notices_of(const std::function<web::TestResponse()>& request, int expected_status) {
    notices_ = 0;
    EXPECT_EQ(request().status, expected_status);
    return notices_;
  }

  int notices_ = 0;
};

TEST_F(ActivityNotices, EachWriteMarksActivityOnceAndAPageThatOnlyReadsMarksNone) {
  const std::string rice = add_product();
  struct Case {
    const char* what;
    std::function<web::TestResponse()> request;
    int status;
    int notices;
  } cases[] = {
      {"the till's page", [&] { return client().get("/pos/"); }, 200, 0},
      {"the customers' list", [&] { return client().get("/customer/"); }, 200, 0},
      {"a line added to the cart", [&] { return add(rice); }, 200, 1},
      {"a checkout, which writes the sale and empties the cart",
       [&] {
         return checkout({{"payment_mode", "Cash"}, {"amount_paid", "100"}});
       },
       200, 1},
      {"a new customer",
       [&] {
         return client().post("/customer/add", {.form = {{"name", "Ada"}, {"phone", "0801"}}});
       },
       302, 1},
      {"a refused checkout still used the till",
       [&] {
         return checkout({{"payment_mode", "Cash"}});
       },
       400, 1},
  };
  // The cases share one till, so their order matters: the first checkout sells the line added by
  // the case before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(notices_of(c.request, c.status), c.notices);
  }
  orm::Session s = db();
  // Two checkouts ran, but the refused one must leave no sale behind.
  EXPECT_EQ(s.query<models::Sale>().count(), 1) << "the checkout above sold";
  EXPECT_EQ(s.query<models::Customer>().where("name = 'Ada'").count(), 1);
}

}  // namespace
}  // namespace kov::pos_testing
