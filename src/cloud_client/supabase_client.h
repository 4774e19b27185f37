// The client of the hosted cloud database: its REST and RPC interface over HTTPS with the publishable
// key and the tenant headers, one retry layer per request, typed failures, and the calls the till needs.
#pragma once

#include <spdlog/logger.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cloud_client/refusals.h"
#include "models/wire.h"
#include "platform/http/client.h"
#include "platform/http/retry.h"
#include "platform/http/url.h"
#include "platform/sys/clock.h"
#include "platform/sys/machine_facts.h"
#include "platform/sys/random.h"
#include "platform/tz/tz.h"
#include "platform/web/settings.h"

namespace kov::cloud_client {

using Json = nlohmann::json;

// --- Failures --------------------------------------------------------------------------------------

// What a cloud failure means for its caller: retry later, charge the data, or give up on the call.
enum class CloudFailureKind {
  kNoAnswer,       // no usable answer after the last attempt (APIConnectionError and its kinds)
  kRefused,        // the cloud answered a refusal status (4xx, or a 1xx/3xx it never means)
  kMissingParent,  // refused for a record whose parent the cloud lacks (409, SQL state 23503)
  kNotOffered,     // a server function the cloud does not offer (404 on rpc/)
  kServerFailed,   // 5xx to the last attempt
  kUnexpected,     // an answer of the wrong shape, or a request the client cannot make (no store)
};

// Common base, so that a caller can catch every cloud failure and nothing else. Each carries its
// message, its kind, the HTTP status the cloud answered (0 when it answered none, or when the failure
// is not about one answer) and, for a refusal or a server failure, the cloud's answer read into its
// members (refusals.h); none of the messages holds a key, a device key or a password. Callers decide
// on kind(), status() and answer(), never on the message.
class CloudError : public std::runtime_error {
 public:
  CloudError(const std::string& message, CloudFailureKind kind, int status = 0, CloudAnswer answer = {})
      : std::runtime_error(message), kind_(kind), status_(status), answer_(std::move(answer)) {}
  CloudFailureKind kind() const { return kind_; }
  int status() const { return status_; }
  const CloudAnswer& answer() const { return answer_; }

 private:
  CloudFailureKind kind_;
  int status_;
  CloudAnswer answer_;
};
// The request ended without a usable answer after its last attempt (time-outs, refused connections,
// a 429 to the last attempt).
class APIConnectionError : public CloudError {
 public:
  explicit APIConnectionError(const std::string& message, int status = 0)
      : CloudError(message, CloudFailureKind::kNoAnswer, status) {}
};
// The cloud refused the request (4xx, a function it does not offer, an answer of the wrong shape):
// kRefused with the status it answered, kNotOffered, or kUnexpected.
class APIClientError : public CloudError {
 public:
  explicit APIClientError(const std::string& message, CloudFailureKind kind = CloudFailureKind::kUnexpected,
                          int status = 0, CloudAnswer answer = {})
      : CloudError(message, kind, status, std::move(answer)) {}
};
// A 2xx answer whose body is not the JSON the call needs (an HTML page a proxy or a captive portal sent
// in the cloud's place): nothing of it can be trusted, so it counts as no answer at all.
class UnreadableAnswerError : public APIConnectionError {
 public:
  UnreadableAnswerError(const std::string& message, int status) : APIConnectionError(message, status) {}
};
// The time given to the work of this thread (a sync cycle) ran out: the request was not sent, or was
// ended before its answer was complete.
class DeadlineExceededError : public APIConnectionError {
 public:
  using APIConnectionError::APIConnectionError;
};
// The cloud failed the request (a 5xx to the last attempt).
class APIServerError : public CloudError {
 public:
  explicit APIServerError(const std::string& message, int status = 0, CloudAnswer answer = {})
      : CloudError(message, CloudFailureKind::kServerFailed, status, std::move(answer)) {}
};
// The cloud refused a record whose parent it lacks (409 with SQL state 23503).
class ForeignKeyViolationError : public CloudError {
 public:
  explicit ForeignKeyViolationError(const std::string& message, int status = 409, CloudAnswer answer = {})
      : CloudError(message, CloudFailureKind::kMissingParent, status, std::move(answer)) {}
};
// The client cannot be built: no address or key, or an address that is not HTTPS.
class SupabaseConfigError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// --- Deadlines ------------------------------------------------------------------------------------

using SteadyTime = std::chrono::steady_clock::time_point;

// The deadline set for the calling thread's requests, if any (DeadlineScope).
std::optional<SteadyTime> thread_deadline();

// While it lives, every request of any client made on this thread ends by `deadline`: none is started
// once it has passed, and one in flight is cut off at it, however its answer trickles in. Nested scopes
// keep the earlier of the two deadlines; the previous one is back when the scope ends. A thread that
// works for another (a page fetched ahead) opens a scope with the other's thread_deadline().
class DeadlineScope {
 public:
  explicit DeadlineScope(std::optional<SteadyTime> deadline);
  ~DeadlineScope();
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;

 private:
  std::optional<SteadyTime> previous_;
};

// --- Tenant identity sources -----------------------------------------------------------------------

// The three request-scoped values the owner portal sets for the requests of its pages. Absent outside
// them (till pages, the sync loop).
struct PortalValues {
  std::optional<std::string> active_store_uuid;
  std::optional<std::string> portal_key;
  std::optional<std::string> owner_uuid;
  // Set for every request of a portal page: then the till's own store and device key never stand in
  // for a missing active store or portal key, so a portal request without a key proves nothing.
  bool portal_request = false;
};
using PortalValuesReader = std::function<PortalValues()>;

// Reads the portal values of the request being handled on this thread: the entries
// "active_store_uuid", "portal_key" and "owner_uuid" of its `g`, each a std::string, and whether its `g`
// holds "portal_request"; all absent when the thread serves no request.
PortalValues portal_values_of_current_request();

// --- What one page learned of the cloud's reach -------------------------------------------------------

// What the cloud requests of one piece of work (an owner's page being read) learn together: once one of
// them could make no connection at all, it is not tried again, and the rest are not sent and fail at
// once the same way, so the page says the cloud cannot be reached in a moment rather than after every
// request's attempts and waits. A cloud that was reached but is busy (a time-out, 429, 5xx) is not
// remembered: those requests keep their attempts.
struct ReachMemo {
  std::optional<std::string> unreached;  // the failed connection's text, once one failed
};
using ReachMemoReader = std::function<ReachMemo*()>;

// The memo of the request being handled on this thread while it only reads (GET or HEAD), kept in its
// `g` as "cloud_reach"; null outside a request and for a request that makes a change, whose cloud
// requests keep every attempt.
ReachMemo* reach_memo_of_current_request();

// What a client reads besides its address and key. Every member has a working default; tests pass
// their own.
struct SupabaseClientOptions {
  // The application's settings (SUPABASE_URL, SUPABASE_ANON_KEY, STORE_UUID, BRANCH_UUID, DEVICE_UUID,
  // DEVICE_KEY, DEBUG_SYNC). Null means the client runs without an application: the address, the key
  // and the tenant identity then come from the process environment alone.
  web::Settings* settings = nullptr;
  // Default: portal_values_of_current_request.
  PortalValuesReader portal_values;
  // The memo of the work being done on the calling thread (ReachMemo). Absent, or null from it: every
  // request makes all its attempts, whatever the ones before it met.
  ReachMemoReader reach_memo;
  // Environment variables. Default: the real machine.
  const sys::MachineFacts* machine = nullptr;
  // The HTTP session every request goes through. Default: an http::Client with 10 kept connections.
  std::shared_ptr<http::Sender> transport;
  // Waits between a request's attempts and the wall clock of the availability cache. Default: the real
  // clock.
  sys::Clock* clock = nullptr;
  // Random bytes of new record uuids. Default: the operating system's generator.
  sys::Random* random = nullptr;
  // Default: the application's logger ("app").
  std::shared_ptr<spdlog::logger> logger;
  // The longest one attempt of a request may take as a whole, connect to last byte, however its answer
  // trickles in. Zero: its connect and read time-outs added up (18 s for the client's 3 s and 15 s).
  std::chrono::milliseconds request_deadline{0};
};

// --- Wire form of a record -------------------------------------------------------------------------

// The column kinds of the bulk upsert and a value's form for each live with the rest of a record's
// wire form (models/wire.h).
using models::wire::to_wire_value;
using models::wire::WireColumn;
using models::wire::WireColumns;
using models::wire::WireKind;
using models::wire::WireSchema;

// --- Query texts -----------------------------------------------------------------------------------

// A value inside a PostgREST condition: enclosed in double quotes, with '"' and '\' escaped, when it
// holds a comma, point, colon, parenthesis, double quote, backslash or blank; else unchanged. Applied to
// every value spliced into a condition, so that no value can open, close or add a condition.
std::string postgrest_quote(const std::string& value);
// The text form of a filter value: texts as they are, true/false, numbers as JSON writes them.
std::string postgrest_text(const Json& value);
// Adds comma-joined conditions to the query's "and=(…)" group, making the group when there is none.
void add_and_conditions(http::QueryParams& params, const std::string& conditions);

// The two transport policies: the full one (3 retries, factor 0.5, 429/500/502/503/504, every method
// but PATCH), which only the health probe uses (it does not go through the request core), and the one
// of calls that must not be repeated once the server may have them, whose re-sends a caller of the
// request core may ask for in place of the core's attempts (`RequestOptions::resends`).
http::RetryPolicy cloud_transport_policy();
http::RetryPolicy one_shot_transport_policy();

// Server functions whose calls are not safe to repeat: sent again only when nothing reached the
// server (a refused connection, a name not resolved) or the server answered 429.
extern const std::set<std::string> NON_REPEATABLE_RPCS;

class SupabaseClient;

// --- Query builder ---------------------------------------------------------------------------------

struct PostgrestResponse {
  Json data;
};

// One table request: table(), then select / filter / upsert / update in any order, then execute().
class PostgrestQueryBuilder {
 public:
  using Conditions = std::vector<std::pair<std::string, Json>>;

  PostgrestQueryBuilder(SupabaseClient& client, std::string table_name);

  PostgrestQueryBuilder& select(const std::string& columns = "*");
  // Equality conditions, all of which must hold; later calls add to the same group.
  PostgrestQueryBuilder& filter(const Conditions& conditions);
  PostgrestQueryBuilder& upsert(Json json, const std::optional<std::string>& on_conflict = std::nullopt);
  PostgrestQueryBuilder& update(Json json);
  PostgrestResponse execute();

  const std::string& method() const { return method_; }
  const http::QueryParams& params() const { return params_; }

 private:
  SupabaseClient& client_;
  std::string table_name_;
  std::string method_ = "GET";
  http::QueryParams params_;
  http::Headers headers_;
  std::optional<Json> payload_;
};

// --- The client ------------------------------------------------------------------------------------

// Seconds to connect and to wait for data; (0, 0) means "the client's".
struct CloudTimeout {
  double connect = 0;
  double read = 0;
};

// The optional parts of one request of the request core.
struct RequestOptions {
  std::optional<Json> data;  // JSON body; absent: no body
  http::QueryParams params;  // encoded into the address, in order
  http::Headers headers;     // win over the default and tenant headers
  // retries + 1 attempts. The attempts are the request's only retry layer: the transport sends each
  // one once, and the waits between them go through the client's clock.
  int retries = 3;
  std::optional<CloudTimeout> timeout;
  // False for calls that must not happen twice: retried only when nothing was sent or on 429.
  bool repeatable = true;
  // Immediate re-sends of a refused connection (or a 429) by the transport within one attempt, for a
  // probe that makes a single attempt; absent: the transport never re-sends.
  std::optional<int> resends;
  // A 2xx answer must hold JSON: one that does not raises UnreadableAnswerError (not retried) instead of
  // reading as an empty object.
  bool require_json = false;
  // Set: a 2xx answer's body is handed over here unread, and the call answers null. For a caller that
  // reads a large answer on a thread of its own.
  std::string* answer_text = nullptr;
};

class SupabaseClient {
 public:
  static const std::set<std::string> BRANCH_SCOPED_TABLES;
  // Table -> conflict column of its upserts, in the order the till pushes them.
  static const std::vector<std::pair<std::string, std::string>> UPSERT_KEYS;

  // Address and key: the argument, else the environment variable, else the setting; an empty text
  // counts as missing. Throws SupabaseConfigError "SUPABASE_URL and SUPABASE_ANON_KEY must be set", or
  // for an address that is neither https:// nor http:// to a loopback host.
  explicit SupabaseClient(std::optional<std::string> url = std::nullopt,
                          std::optional<std::string> key = std::nullopt, SupabaseClientOptions options = {});
  SupabaseClient(const SupabaseClient&) = delete;
  SupabaseClient& operator=(const SupabaseClient&) = delete;

  const std::string& url() const { return url_; }
  // The four default headers of every request, in order: apikey, Authorization, Content-Type, Prefer.
  const http::Headers& headers() const { return headers_; }
  CloudTimeout timeout() const { return timeout_; }

  // Tenant identity, worked out afresh at each read: the portal's request values first, then the
  // settings, and the environment only when the client has no settings.
  std::optional<std::string> store_uuid() const;
  std::optional<std::string> branch_uuid() const;  // absent while a portal store is active
  std::optional<std::string> device_uuid() const;
  std::optional<std::string> device_key() const;
  std::optional<std::string> owner_uuid() const;

  // The requests of this client that ended without the answer they asked for, counted by why: the
  // cloud took the request but did not answer in time, asked to wait (429) or failed it (5xx), so it is
  // up but busy; or it could not be reached at all (no connection, a dropped link); or something
  // answered with what was not the cloud's (a network's own page). A sync cycle compares the counts
  // before and after to tell the person which.
  struct FailureTally {
    std::uint64_t busy = 0;
    std::uint64_t unreached = 0;
    std::uint64_t unreadable = 0;
  };
  FailureTally failure_tally() const {
    return {busy_failures_.load(), unreached_failures_.load(), unreadable_failures_.load()};
  }

  // 7 entries: url, auth_mode, has_device_key, store_uuid, device_uuid, connection_valid (probes the
  // cloud now), timeout_settings. Never the key or the device key.
  Json get_connection_info();

  // Query builder and server functions.
  PostgrestQueryBuilder table(const std::string& table_name);
  // POST rpc/<name> with the parameters as one JSON object (an empty one when none), 3 attempts.
  Json rpc(const std::string& function_name, const Json& params = nullptr);

  // Request core. Returns the answer's JSON (null for a JSON null; an empty object for an empty or
  // unreadable body; an empty list for a GET of a table the cloud lacks) or throws one of the four
  // cloud failures.
  Json make_request(const std::string& method, const std::string& endpoint, RequestOptions options = {});
  // The payload without the columns learned for the table; the very value when nothing applies.
  Json sanitize_payload_for_table(const std::string& table_name, const Json& payload) const;
  static std::optional<std::string> extract_unknown_column(const std::optional<std::string>& error_text);
  std::set<std::string> unsupported_columns(const std::string& endpoint) const;

  // Sync server functions.
  // `payload`: a list of {"table", "records"} batches, sent in list order (parents first), or a mapping
  // table -> records, whose members a Json object keeps in name order: pass the list when the order
  // matters. `schema` names each table's column kinds for the wire form. Returns the server's answer
  // object, or {"batches": [], "errors": []} when nothing is left to send.
  Json rpc_bulk_upsert(const Json& payload, const WireSchema* schema = nullptr);
  // The server's clock in UTC, one request of at most 5 s; a refused connection is sent once more at
  // once, a time-out is not. Throws APIClientError when the answer holds no readable time.
  tz::Timestamp get_server_time();
  bool rpc_sync_available();

  // Connection probes.
  bool validate_connection(int timeout_seconds = 15);
  Json test_table_access(const std::string& table_name);

  // Keyset pages and store-wide reads.
  Json get_changes_page(const std::string& table_name,
                        const std::optional<std::string>& cursor_timestamp = {},
                        const std::optional<std::string>& cursor_uuid = {},
                        const std::optional<std::string>& branch_uuid = {}, long long page_size = 200);
  // The column the cloud stamps with its own clock whenever it writes a row of a synchronised table.
  static constexpr const char* ARRIVAL_COLUMN = "arrived_at";
  // One page of the store's rows in arrival order (`arrived_at`, then `uuid`): after the cursor when
  // both parts are given, from `cursor_arrival` on (inclusive) without a uuid, from the first row without
  // either. No value when the cloud's table has no arrival stamp: its 400 naming the column is
  // remembered for this client's life, and later calls for that table answer no value at once. With
  // `answer_text`, the page's text is put there unread (the caller checks that it is a list of rows)
  // and the value is null. With `offset`, the page begins that many rows further on.
  std::optional<Json> get_arrivals_page(const std::string& table_name,
                                        const std::optional<std::string>& cursor_arrival,
                                        const std::optional<std::string>& cursor_uuid,
                                        long long page_size = 200, std::string* answer_text = nullptr,
                                        long long offset = 0);
  // False once the cloud refused the arrival stamp of this table.
  bool arrival_stamp_served(const std::string& table_name) const;
  // Every row of a filtered read, page by page after a keyset cursor. A page that fails raises: no
  // caller ever gets part of a table as if it were all of it.
  Json fetch_all_pages(const std::string& table_name, const http::QueryParams& base_params,
                        long long page_size = 1000, int max_pages = 20);
  // The cloud rows of these uuids, 50 per request. Raises when a request fails.
  Json fetch_records_by_uuids(const std::string& table_name, const std::vector<std::string>& uuids);
  Json fetch_page(const std::string& table_name, const std::optional<std::string>& store_uuid,
                  const std::optional<std::string>& after_ts = {},
                  const std::optional<std::string>& after_uuid = {}, long long limit = 200);
  Json fetch_page(const std::string& table_name, const std::optional<std::string>& store_uuid,
                  tz::Timestamp after_ts, const std::optional<std::string>& after_uuid,
                  long long limit = 200);
  Json get_changes_since(const std::string& table_name, const std::optional<std::string>& since_timestamp,
                         const std::optional<std::string>& branch_uuid = {});
  Json get_all_store_records(const std::string& table_name,
                             const std::optional<std::string>& branch_uuid = {});
  Json fetch_table_index(const std::string& table_name);

  // Wire form and the table push.
  std::optional<Json> validate_record(const Json& record, const std::string& table_name) const;
  std::optional<Json> serialize_record(const Json& record, const WireColumns* columns = nullptr) const;
  // true: nothing to push; false: no store; else the rows the cloud returned for accepted batches.
  // Fills the client's store into the caller's records that lack one.
  Json push_changes(const std::string& table_name, Json& records, long long batch_size = 1000,
                    const WireColumns* columns = nullptr);
  int push_individual_records(const std::string& table_name, const Json& records,
                               const WireColumns* columns = nullptr);

  // Login and store lookups: never raise; a failure is an absent value (or an empty list) and a log line.
  std::optional<Json> fetch_store_by_uuid(const std::string& store_uuid);
  Json fetch_store_users(const std::string& store_uuid);
  std::optional<Json> fetch_user_by_username(const std::string& store_uuid, const std::string& username);
  std::optional<Json> fetch_login_user(const std::string& username,
                                       const std::optional<std::string>& store_uuid = std::nullopt);
  std::optional<Json> verify_login_user(const std::string& username, const std::string& password,
                                        const std::optional<std::string>& store_uuid = std::nullopt);

 private:
  // One request of make_request, attempt by attempt.
  class RequestRun;

  std::optional<std::string> setting_or_env(const std::string& name) const;
  PortalValues portal() const;
  // One request of the session: the transport policy's retries inside, Connection: keep-alive added.
  http::Response session_send(http::Request request, const http::RetryPolicy& policy);
  http::Timeouts to_timeouts(const CloudTimeout& timeout) const;
  void sleep_seconds(double seconds);
  std::string new_uuid() const;
  std::string tenant_condition(const std::string& table_name, const std::string& store) const;
  Json store_wide_read(const std::string& member, const std::string& table_name, const std::string& select,
                       const std::optional<std::string>& since, const std::optional<std::string>& branch);

  std::string url_;
  std::string key_;
  http::Headers headers_;
  CloudTimeout timeout_{3, 15};
  SupabaseClientOptions options_;

  mutable std::mutex columns_mutex_;
  std::map<std::string, std::set<std::string>> unsupported_columns_;

  std::mutex cache_mutex_;
  std::optional<std::pair<bool, double>> rpc_available_cache_;

  std::atomic<std::uint64_t> busy_failures_{0};
  std::atomic<std::uint64_t> unreached_failures_{0};
  std::atomic<std::uint64_t> unreadable_failures_{0};
};

// A client built with no arguments; logs "Supabase client creation failed: " and passes the error on.
std::unique_ptr<SupabaseClient> create_supabase_client(SupabaseClientOptions options = {});

}  // namespace kov::cloud_client
