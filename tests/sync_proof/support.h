// What the two-till proof and the propagation benchmark share: real till processes (proof_till) over
// data folders of their own, a user of a till's pages (cookies, forms, the pos routes), the cloud
// stand-in through its service role and test controls, and the comparison of two tills' tables.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/client.h"

namespace kov::sync_proof {

using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

// A loopback port nobody listens on at the moment of asking.
int free_port();

// Calls `done` every `every` until it answers true; false when `timeout` passed first.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds every = std::chrono::milliseconds(100));

// One proof_till process on 127.0.0.1:<port> over its data folder. Start it again after a kill and it
// opens the same database. The destructor kills a process still running.
class TillProcess {
 public:
  TillProcess(std::string name, std::string binary, std::filesystem::path data,
              std::map<std::string, std::string> environment);
  ~TillProcess();
  TillProcess(const TillProcess&) = delete;
  TillProcess& operator=(const TillProcess&) = delete;

  // Starts the process (same port every time) and waits until its pages answer; throws when it
  // exits or stays silent for `timeout`. Its output goes to <data>/till.log.
  void start(std::chrono::seconds timeout = std::chrono::seconds(60));
  // Sends the signal and reaps the process.
  void kill(int signal);
  bool running() const { return pid_ > 0; }

  const std::string& name() const { return name_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& data() const { return data_; }
  // The last lines of the till's log, for failure messages.
  std::string log_tail(std::size_t lines = 40) const;
  // The log's lines that hold `text`.
  std::vector<std::string> log_lines_with(const std::string& text) const;

 private:
  std::string name_, binary_;
  std::filesystem::path data_;
  std::map<std::string, std::string> environment_;
  int port_;
  pid_t pid_ = -1;
};

struct Page {
  int status = 0;  // 0: no answer
  std::string body;
  std::string location;  // of a redirect
  Json json() const;
  bool contains(const std::string& text) const { return body.find(text) != std::string::npos; }
};

// A user of one till's pages: a cookie jar over the HTTP client. Redirects are followed only where a
// method says so, as a browser shows the page it lands on.
class WebUser {
 public:
  explicit WebUser(std::string base_url);

  Page get(const std::string& path);
  Page post_form(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields,
                 bool scripted = false);
  Page post_json(const std::string& path, const Json& body);
  // The page a redirect leads to (GET), or the page itself when it is none.
  Page follow(const Page& page);
  void forget_cookies() { cookies_.clear(); }
  // Error pages (5xx, or a page reporting the database busy) this user was shown and sent again.
  int error_pages() const { return error_pages_; }
  void count_error_page() { ++error_pages_; }

  void set_base_url(std::string url) { base_ = std::move(url); }

 private:
  Page send(http::Request request);
  std::string base_;
  std::map<std::string, std::string> cookies_;
  http::Client client_;
  std::atomic<int> error_pages_{0};
};

// What a till's pages do for the driver; every method fails (throws std::runtime_error with the page's
// words) when the till refuses, except where it answers the refusal.
class TillUser {
 public:
  explicit TillUser(std::string base_url) : web_(std::move(base_url)) {}
  WebUser& web() { return web_; }

  // Registers a new owner and store on a till that is not enrolled (the owner is signed in after).
  void register_owner(const std::string& name, const std::string& username, const std::string& password,
                      const std::string& shop);
  // Enrols the till with a code made in the portal's stand-in.
  void enrol(const std::string& code);
  void sign_in(const std::string& username, const std::string& password);
  // Opens the user's shift unless one is open.
  void ensure_shift();

  // Adds a product through the add page; answers its uuid (found by name).
  std::string add_product(const std::string& name, const std::string& sku, double cost, double price,
                          int stock);
  // Edits name and prices through the edit page; false when the product is gone (deleted meanwhile).
  bool edit_product(const std::string& uuid, const std::string& name, const std::string& sku, double cost,
                    double price);
  void delete_product(const std::string& uuid);
  // Adjusts the stock by `change` (positive: received) with a reason.
  bool adjust_stock(const std::string& uuid, double change, const std::string& reason);
  // Transfers from the user's branch; false when the till refuses (not enough stock there).
  bool transfer_stock(const std::string& uuid, const std::string& to_branch, double quantity);
  // The active, undeleted products as the product list API shows them: uuid -> {name, stock, ...}.
  std::map<std::string, Json> products();

  struct SaleLine {
    std::string product_uuid;
    double quantity;
  };
  // Adds the lines to the cart and checks out; the sale's uuid, or none when the till refused (the
  // cart is emptied then). `customer` and a payment below the total make a credit sale; a negative
  // `paid` pays the total.
  std::optional<std::string> sell(const std::vector<SaleLine>& lines, const std::string& customer = "",
                                  double paid = -1);
  // POST /inventory/reconcile_all; its answer.
  Json reconcile_all();

  // The test pages of proof_till.
  Json seed(const Json& body);
  Json sync_state();
  Json dump();

 private:
  void empty_cart();
  WebUser web_;
};

// The cloud stand-in seen by the portal's side and the test harness: the service role and the test
// controls.
class Cloud {
 public:
  Cloud(std::string url, std::string anon_key, std::string service_key, std::string control_url);

  const std::string& url() const { return url_; }
  const std::string& anon_key() const { return anon_key_; }

  // GET /rest/v1/<table>?<query> as the service role (every row, of every store).
  Json select(const std::string& table, const std::string& query);
  Json insert(const std::string& table, const Json& rows);
  // PATCH /rest/v1/<table>?<query> as the service role: a write the cloud makes itself, as the owner
  // portal's are.
  Json update(const std::string& table, const std::string& query, const Json& values);
  Json rpc(const std::string& function, const Json& args);
  // The test controls; the answer's JSON (null for an empty body). Throws on a refusal.
  Json control(const std::string& method, const std::string& path, const Json& body = nullptr);

 private:
  http::Response call(http::Request request);
  std::string url_, anon_key_, service_key_, control_url_;
  http::Client client_;
};

// Readers of a till's /_test/sync_state answer: the outbox rows of a status, whether a sync cycle is
// running, and the start time of the newest cycle that ended well, as the till wrote it (text compares
// as time; empty when none did).
std::int64_t outbox_count(const Json& state, const std::string& status);
bool cycle_running(const Json& state);
std::string last_good_cycle_start(const Json& state);
// A time as the tills write it in their sync log ("YYYY-MM-DD HH:MM:SS.ffffff", UTC), to compare with
// the cycles' start times.
std::string till_time(std::chrono::system_clock::time_point when);

// A column of a synchronised table that differs between two tills, or a row only one holds.
struct Difference {
  std::string table, uuid, column;  // column empty: the row is missing on one side
  Json first, second;
  std::string describe() const;
};

// Columns the comparison leaves out because each till writes its own value: `last_synced`, the moment
// this till last exchanged the row with the cloud. Everything a user sees is compared, the cached stock
// included.
const std::vector<std::string>& uncompared_columns();

// Every difference between two dumps (/_test/dump), row by uuid, column by column; JSON texts are
// compared as the values they hold. `created_at` of the rows that more than one writer creates under
// one uuid (the store, branch, owner and device rows at registration and enrolment, the store's default
// expense categories) is left out too: each till keeps the one of the copy it had first; and so is a
// device row's `last_seen`, the till's own heartbeat, which is never pushed by itself.
std::vector<Difference> compare_dumps(const Json& first, const Json& second);

// "<n> rows over <m> tables".
std::string dump_summary(const Json& dump);

}  // namespace kov::sync_proof
