// The page asker (page_asker.h): its thread asking for the pages one after another (two at a time in a
// whole pull), the reading of each page off the writing thread, and the writer's wait for the next one.
#include "sync/engine/page_asker.h"

#include <algorithm>
#include <string_view>
#include <type_traits>
#include <utility>

#include "sync/engine/page_outline.h"
#include "sync/engine/row_reader.h"

namespace kov::sync::engine::pulling {

using nlohmann::json;

namespace {

std::optional<std::vector<std::string>> uuids_of_rows(const json& page) {
  std::vector<std::string> uuids;
  uuids.reserve(page.size());
  for (const json& row : page) {
    std::optional<std::string> uuid = row_uuid(row);
    if (!row.is_object() || !uuid) return std::nullopt;
    uuids.push_back(std::move(*uuid));
  }
  return uuids;
}

// The new record of a row, its values read too (the writing thread then only checks them against the
// record as it writes it); null for a row that is no object or gives no record: the writing thread
// builds it again and meets the error itself.
std::shared_ptr<orm::Record> built_from_row(const orm::Table& model, const std::string& store_uuid,
                                            const nlohmann::json& row) {
  if (!row.is_object()) return nullptr;
  try {
    std::shared_ptr<orm::Record> record = new_record_of(model, row, store_uuid);
    orm::Session::prepare_insert(*record);
    return record;
  } catch (const std::exception&) {
    return nullptr;
  }
}

Records built_from(const orm::Table& model, const std::string& store_uuid, const nlohmann::json& rows) {
  Records built;
  if (!rows.is_array()) return built;
  built.reserve(rows.size());
  for (const auto& row : rows) built.push_back(built_from_row(model, store_uuid, row));
  return built;
}

}  // namespace

PageAsker::~PageAsker() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (asker_.joinable()) asker_.join();
}

void PageAsker::prime(std::size_t pages, const Position& from) {
  std::unique_lock lock(mutex_);
  depth_ = std::max(depth_, pages);
  if (!asking_ && pages_.empty()) start_asking(lock, from);
  lock.unlock();
  changed_.notify_all();
}

void PageAsker::ask_ahead(std::size_t pages) {
  {
    std::lock_guard lock(mutex_);
    depth_ = pages;
  }
  changed_.notify_all();
}

template <class Rows>
bool PageAsker::next_after(Position& at, const Rows& last) const {
  try {
    if constexpr (std::is_same_v<Rows, std::string_view>) {
      at = page_end(table_, at, nlohmann::json::array({read_row(last)})).next;
    } else {
      at = page_end(table_, at, last).next;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<nlohmann::json> PageAsker::fetch(const Position& at, std::string& text,
                                               long long offset) const {
  if (at.by_arrival)
    return client_.get_arrivals_page(table_, at.cursor_ts, at.cursor_uuid, page_size_, &text, offset);
  return client_.get_changes_page(table_, at.cursor_ts, at.cursor_uuid, std::nullopt, page_size_);
}

nlohmann::json PageAsker::rows_of(const std::string& text) const {
  try {
    nlohmann::json rows = read_row(text);
    if (rows.is_array()) return rows;
  } catch (const nlohmann::json::parse_error&) {
  }
  throw cloud_client::APIClientError("Unexpected pull response for " + table_);
}

FetchedPage PageAsker::read_page(std::shared_ptr<const nlohmann::json> rows, bool full) const {
  FetchedPage page{std::move(rows), {}, full, {}};
  page.built = built_from(model_, store_uuid_, *page.rows);
  page.uuids = uuids_of_rows(*page.rows);
  return page;
}

void PageAsker::start_asking(std::unique_lock<std::mutex>& lock, const Position& from) {
  if (asker_.joinable()) {
    // The last asker has ended: it hands over its last page before it says so.
    lock.unlock();
    asker_.join();
    lock.lock();
  }
  asking_ = true;
  asker_ = std::thread([this, from, deadline = cloud_client::thread_deadline()] { ask_pages(from, deadline); });
}

void PageAsker::ask_pages(Position at, std::optional<cloud_client::SteadyTime> deadline) {
  cloud_client::DeadlineScope scope(deadline);  // the cycle's deadline holds on this thread too
  int full_in_a_row = 0;                    // pages asked for and full since the first
  for (bool more = true; more;) {
    bool two = false;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return stop_ || pages_.size() < depth_; });
      if (stop_) break;
      two = two_at_a_time_ && full_in_a_row >= 2 && at.by_arrival && pages_.size() + 2 <= depth_;
    }
    more = ask_once(at, two, deadline);
    full_in_a_row = more ? full_in_a_row + 1 : 0;
  }
  {
    std::lock_guard lock(mutex_);
    asking_ = false;
  }
  changed_.notify_all();
}

bool PageAsker::ask_once(Position& at, bool two, std::optional<cloud_client::SteadyTime> deadline) {
  bool more = false;
  try {
    std::string text, ahead_text;
    // The page after the next, overlapping it by its last row; true: the cloud answered.
    std::future<bool> ahead;
    if (two)
      ahead = std::async(std::launch::async, [this, from = at, &ahead_text, deadline] {
        cloud_client::DeadlineScope scope(deadline);
        return fetch(from, ahead_text, page_size_ - 1).has_value();
      });
    std::optional<nlohmann::json> rows = fetch(at, text);
    const std::optional<PageOutline> outline = rows && rows->is_null() ? outline_of(text) : std::nullopt;
    if (!rows) {
      hand_over(PageAhead{false, {}, {}});
    } else if (outline) {
      // The next page is asked for from the last row alone; the page itself is read while the
      // cloud answers that.
      const bool full = outline->rows >= static_cast<std::size_t>(page_size_);
      if (full) more = next_after(at, outline->last);
      const std::string last = two && more ? std::string(outline->last) : std::string();
      hand_over_text(std::move(text), full);
      if (two && more) take_ahead(ahead, ahead_text, last, at, more);
    } else {
      auto shared =
          std::make_shared<const nlohmann::json>(rows->is_null() ? rows_of(text) : std::move(*rows));
      const bool full = static_cast<int>(shared->size()) >= page_size_;
      if (full) more = next_after(at, *shared);
      PageAhead page;
      page.page = Workers::shared().run([this, shared, full] { return read_page(shared, full); });
      hand_over(std::move(page));
    }
  } catch (...) {
    PageAhead page;
    page.error = std::current_exception();
    hand_over(std::move(page));
    more = false;
  }
  return more;
}

void PageAsker::hand_over(PageAhead page) {
  {
    std::lock_guard lock(mutex_);
    pages_.push_back(std::move(page));
  }
  changed_.notify_all();
}

void PageAsker::hand_over_text(std::string text, bool full) {
  PageAhead page;
  page.page =
      Workers::shared().run([this, text = std::move(text), full] { return read_page_text(text, full); });
  hand_over(std::move(page));
}

FetchedPage PageAsker::read_page_text(const std::string& text, bool full) const {
  constexpr std::size_t kRowsPerPiece = 250, kPieces = 4;
  const std::optional<std::vector<std::string_view>> texts = rows_in(text);
  if (!texts || texts->size() < 2 * kRowsPerPiece)
    return read_page(std::make_shared<const nlohmann::json>(rows_of(text)), full);
  const std::size_t n = texts->size(), pieces = std::min(kPieces, n / kRowsPerPiece);
  nlohmann::json::array_t rows(n);
  Records built(n);
  const auto read_piece = [&](std::size_t piece) {
    for (std::size_t i = n * piece / pieces; i < n * (piece + 1) / pieces; ++i) {
      const std::string_view row = (*texts)[i];
      try {
        rows[i] = read_row(row);
      } catch (const nlohmann::json::parse_error&) {
        throw cloud_client::APIClientError("Unexpected pull response for " + table_);
      }
      built[i] = built_from_row(model_, store_uuid_, rows[i]);
    }
  };
  {
    // Declared after what they fill: should this thread's piece throw, they are waited for first.
    std::vector<Task<void>> others;
    for (std::size_t piece = 1; piece < pieces; ++piece)
      others.push_back(Workers::shared().run_first([&read_piece, piece] { read_piece(piece); }));
    read_piece(0);
    for (auto& other : others) other.get();
  }
  FetchedPage page{std::make_shared<const nlohmann::json>(std::move(rows)), std::move(built), full, {}};
  page.uuids = uuids_of_rows(*page.rows);
  return page;
}

void PageAsker::take_ahead(std::future<bool>& ahead, const std::string& text, const std::string& last,
                           Position& at, bool& more) {
  try {
    if (!ahead.get()) return;
  } catch (const std::exception&) {
    return;
  }
  const std::optional<PageOutline> outline = outline_of(text);
  if (!outline || outline->rows == 0 || outline->first != last) return;
  const bool full = outline->rows >= static_cast<std::size_t>(page_size_);
  more = full && next_after(at, outline->last);
  hand_over_text(without_first_row(text, *outline), full);
}

FetchedPage PageAsker::next_page(const Position& from, bool young, Clock::time_point opened,
                                 std::chrono::milliseconds open_for, double& waiting_seconds,
                                 const std::function<void()>& overdue) {
  auto since = Clock::now();
  std::unique_lock lock(mutex_);
  // Woken by a page, or by the asker's end (after a page it hands over, which may be taken first).
  const auto changed = [this] { return !pages_.empty() || !asking_; };
  while (pages_.empty()) {
    if (!asking_) start_asking(lock, from);
    if (!young) {
      changed_.wait(lock, changed);
      continue;
    }
    const auto left = open_for - (Clock::now() - opened);
    if (left > Clock::duration::zero() && changed_.wait_for(lock, left, changed)) continue;
    young = false;
    lock.unlock();
    waiting_seconds += seconds_since(since);
    overdue();
    since = Clock::now();
    lock.lock();
  }
  PageAhead page = std::move(pages_.front());
  pages_.pop_front();
  lock.unlock();
  changed_.notify_all();
  const auto waited = [&] { waiting_seconds += seconds_since(since); };
  if (page.error) {
    waited();
    std::rethrow_exception(page.error);
  }
  FetchedPage fetched;
  if (page.served) {
    try {
      fetched = page.page.get();
    } catch (...) {
      waited();
      throw;
    }
  }
  waited();
  return fetched;
}

}  // namespace kov::sync::engine::pulling
