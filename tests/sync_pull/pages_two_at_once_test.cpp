// A whole pull asks for a table's pages two at a time once two pages came full: the next from the last
// row, and the one after it counted from the same row, overlapping the next by that page's last row.
// Whatever the second answer is (the right rows, rows that moved, a failure, a text cut short), the
// till ends with every row of the cloud once and the checkpoint at the last.
#include <gtest/gtest.h>
#include <spdlog/fmt/fmt.h>

#include <set>
#include <string>
#include <vector>

#include "models/catalogue.h"
#include "sync/engine/pull.h"
#include "sync_pull/standin.h"

namespace kov::sync::engine::testing {
namespace {

const orm::Table& product_table() { return models::Product::orm_table(); }

// Three pages and a half at the whole pull's page size: the first two asked for one after the other,
// the third with the fourth beside it.
constexpr int kRows = 3 * kPullAllPageSize + kPullAllPageSize / 2;

class PagesTwoAtOnce : public PullStandIn {
 protected:
  PagesTwoAtOnce() {
    json rows = json::array();
    for (int i = 0; i < kRows; ++i) {
      rows.push_back(product(fmt::format("P{:04}", i), stamp(i % 60, i / 60)));
      seeded.insert(rows.back()["uuid"].get<std::string>());
      if (rows.size() == 500 || i + 1 == kRows) {
        seed("product", rows);
        const std::vector<std::string> batch = arrival_order(rows);
        order_.insert(order_.end(), batch.begin(), batch.end());
        rows = json::array();
      }
    }
  }

  // The store's product reads that counted their rows from the cursor.
  int counted_reads() {
    json requests =
        cloud::control_get("/requests" + cloud::query({{"x-store-uuid", store}})).data()["requests"];
    int n = 0;
    for (const auto& r : requests)
      n += r["path"] == "/rest/v1/product" &&
           r["query"].get<std::string>().find("offset=") != std::string::npos;
    return n;
  }

  // Pulls the whole store and checks what the till holds: every row once, the checkpoint at the last.
  void expect_every_row_once() {
    const PullResult r = pull_all(client(), session(), store, {&product_table()}, true);
    EXPECT_EQ(r.pulled, kRows);
    EXPECT_EQ(r.failed, 0);
    std::set<std::string> held;
    for (const auto& row :
         till.open_session()->execute("SELECT uuid FROM product WHERE last_synced IS NOT NULL"))
      held.insert(row.at(0).as_text());
    EXPECT_EQ(held, seeded);
    EXPECT_EQ(arrival("product").second, order_.back());
  }

  std::set<std::string> seeded;

 private:
  std::vector<std::string> order_;  // the uuids in the order the cloud serves them (batch by batch)
};

TEST_F(PagesTwoAtOnce, TakesTheSecondAnswerWhenItBeginsWithTheNextPagesLastRow) {
  expect_every_row_once();
  EXPECT_EQ(counted_reads(), 1) << "the fourth page is counted from the second page's end";
  EXPECT_EQ(page_requests("product"), 4);  // as many as pages: none asked for again
}

// What the cloud may answer for the page asked for beside the next one.
struct Beside {
  const char* what;
  json answer;  // a scripted answer, or null: the rows one further on (as if a row had moved away)
};

class ASecondAnswerThatIsNotTheRightOne : public PagesTwoAtOnce,
                                          public ::testing::WithParamInterface<Beside> {};

TEST_P(ASecondAnswerThatIsNotTheRightOne, IsDroppedAndThePagesAreAskedForFromTheLastRow) {
  json answer = GetParam().answer;
  if (answer.is_null()) {
    // Counted from the second page's end, a page less one row on begins with the third page's last
    // row; one row further, with the row after it.
    const json shifted =
        client()
            .get_arrivals_page("product", std::nullopt, std::nullopt, 10, nullptr, 3 * kPullAllPageSize)
            .value();
    answer = {{"status", 200}, {"body", shifted}};
  }
  answer["query_contains"] = "offset=";
  json answers = json::array();
  for (int i = 0; i < 20; ++i) answers.push_back(answer);  // every pair the pull asks for
  script("product", answers);
  expect_every_row_once();
  EXPECT_GE(page_requests("product"), 5);  // the fourth page asked for again, from the third's last row
}

INSTANTIATE_TEST_SUITE_P(
    Pull, ASecondAnswerThatIsNotTheRightOne,
    ::testing::Values(Beside{"RowsThatMoved", nullptr}, Beside{"AFailure", {{"status", 503}}},
                      Beside{"ATextCutShort", {{"status", 200}, {"body", "[{\"uuid\": \"x\"}, {\"uu"}}},
                      Beside{"NoRows", {{"status", 200}, {"body", json::array()}}}),
    [](const ::testing::TestParamInfo<Beside>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace kov::sync::engine::testing
