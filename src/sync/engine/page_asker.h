// The page asker: a thread that asks the cloud for one table's pages ahead of their writing, and has
// each page read and its new records built off the writing thread, so that answers and writes overlap.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloud_client/supabase_client.h"
#include "platform/orm/orm.h"
#include "sync/engine/pull_position.h"
#include "sync/engine/pull_rows.h"
#include "sync/engine/workers.h"

namespace kov::sync::engine::pulling {

using Clock = std::chrono::steady_clock;
inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A page as the cloud sent it (null: the cloud's table has no arrival stamp), with a new record built
// from each row off the writing thread, so that reading the rows' values overlaps with the writing of
// the pages before. Null where the row gives none: the writing thread builds it again and meets the
// error itself. A record is only used for a row the till holds no copy of.
struct FetchedPage {
  std::shared_ptr<const nlohmann::json> rows;
  Records built;
  bool full = false;  // the cloud gave a whole page: more may follow
  // The rows' uuids, in order, when every row is an object with one (what apply_new_page needs).
  std::optional<std::vector<std::string>> uuids;
};

// The pages are asked for by a thread of their own, one after another from a position, each from the
// last row of the one before (known as soon as it arrives), so that the cloud's answers and the
// till's writes overlap; the new records of each page are built by a thread of their own. It stays
// at most `depth_` pages ahead of the writing, and stops after a page that is not full, one it could
// not ask for (the error is handed over in its place) and one without a readable last row (refused
// when its turn comes). Only the writing thread writes.
//
// In a whole pull (`two_at_a_time`), after two full pages (a table that ends sooner is asked for no
// page more than it holds), two pages are asked for at once when there is room for both:
// the next from the last row, and the one after it by counting the rows, from the same row, a page
// less one row on. That second page is taken only when its first row is, word for word, the last row
// of the first: then no row moved in the cloud's order between the two answers, and the rows after
// it are what asking from that row would have given. Otherwise it is dropped (so is one that failed)
// and the next page is asked for from the last row as always. A cloud far away answers a page in
// about the time the till writes one; one page at a time, the writing waits for every answer.
class PageAsker {
 public:
  // Pages asked for ahead of the writing while the table's turn has come; one while tables before it
  // are written. A page's answer and records take about what its write takes, but not evenly: with
  // three ahead the writing of a 30,000-row pull still waited 60-100 ms for pages in bursts, with six
  // 20-40 ms, for some 25 MiB more at a 100,000-row pull's peak (more ahead measured no better).
  static constexpr std::size_t kPagesAhead = 6;

  PageAsker(cloud_client::SupabaseClient& client, const orm::Table& model, const std::string& store_uuid,
            int page_size, bool two_at_a_time)
      : client_(client),
        model_(model),
        table_(model.name()),
        store_uuid_(store_uuid),
        page_size_(page_size),
        two_at_a_time_(two_at_a_time) {}
  // Stops the asking and waits for a request still on its way: it uses the client.
  ~PageAsker();
  PageAsker(const PageAsker&) = delete;
  PageAsker& operator=(const PageAsker&) = delete;

  // Asks for at least `pages` pages ahead, from `from` when none is being asked for or waits.
  void prime(std::size_t pages, const Position& from);
  // Asks for up to `pages` pages ahead from now on.
  void ask_ahead(std::size_t pages);

  // The next page (the asking started at `from` when none is asking). While the open transaction is
  // `young` (it holds pages, written from `opened` on), the page is waited for only until it has been
  // open for `open_for`: then `overdue` is called once, with the time waited so far added to
  // `waiting_seconds`. What asking for the page or reading it met is thrown.
  FetchedPage next_page(const Position& from, bool young, Clock::time_point opened,
                        std::chrono::milliseconds open_for, double& waiting_seconds,
                        const std::function<void()>& overdue);

 private:
  // A page asked for ahead: its rows (null: not served), its records being built, or the error met.
  struct PageAhead {
    bool served = true;        // false: the cloud's table has no arrival stamp
    Task<FetchedPage> page;    // the page read, its records built
    std::exception_ptr error;  // what asking for it met
  };

  // The rows of the page at `at`, asked for on the stamp the position pages on; no value: this cloud's
  // table has no arrival stamp.
  // A page on the arrival stamp comes as its text (`text`, the value then null), read on another thread.
  // `offset` rows after `at` (on the arrival stamp only).
  std::optional<nlohmann::json> fetch(const Position& at, std::string& text, long long offset = 0) const;
  // The rows of a page's text, read as the client reads any answer: a text that is no list of rows is
  // refused as one.
  nlohmann::json rows_of(const std::string& text) const;
  // The page read and its records built, off the writing thread.
  FetchedPage read_page(std::shared_ptr<const nlohmann::json> rows, bool full) const;
  // A page's text read and its records built, a long page in pieces on threads of their own: reading
  // a thousand rows and building their records takes about what writing them does, and the writing
  // waits for it at each table's first page. Each row's text is read alone (what reading the whole list
  // would give it); a text that is no list of rows is refused as a whole one is.
  FetchedPage read_page_text(const std::string& text, bool full) const;

  void start_asking(std::unique_lock<std::mutex>& lock, const Position& from);
  void ask_pages(Position at, std::optional<cloud_client::SteadyTime> deadline);
  // Asks for the page at `at` (and, `two`, the one after it beside), hands it over, or the error met,
  // and moves `at` past what it handed over. Answers whether more pages follow.
  bool ask_once(Position& at, bool two, std::optional<cloud_client::SteadyTime> deadline);
  void hand_over(PageAhead page);
  // A page's text, read and its records built on a thread of their own.
  void hand_over_text(std::string text, bool full);
  // The page asked for beside the next one (ask_pages), handed over when its first row is `last`, the
  // next page's last, with `at` and `more` moved past it. An answer that failed, or does not begin so,
  // is dropped: the page after is then asked for from `at` as it stands.
  void take_ahead(std::future<bool>& ahead, const std::string& text, const std::string& last, Position& at,
                  bool& more);
  // Moves `at` past the page whose last row is `last` (its text, or the page read whole); false, and
  // `at` unmoved, when that row gives no position: the writing thread refuses the page for it.
  template <class Rows>
  bool next_after(Position& at, const Rows& last) const;

  cloud_client::SupabaseClient& client_;
  const orm::Table& model_;
  const std::string& table_;
  const std::string& store_uuid_;
  const int page_size_;
  // Whether pages may be asked for two at a time (ask_pages): in a whole pull. A table pulled alone
  // asks for each page from the last row of the one before.
  const bool two_at_a_time_;
  std::mutex mutex_;  // guards what follows, shared with the asker
  std::condition_variable changed_;
  std::deque<PageAhead> pages_;
  std::size_t depth_ = 1;
  bool asking_ = false;
  bool stop_ = false;
  std::thread asker_;
};

}  // namespace kov::sync::engine::pulling
