#include "cloud_client/supabase_client.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <regex>

#include "cloud_client/refusals.h"
#include "platform/text/text.h"
#include "platform/web/logging.h"
#include "platform/web/request.h"

namespace kov::cloud_client {

namespace {

constexpr const char* kMissingConfig = "SUPABASE_URL and SUPABASE_ANON_KEY must be set";

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

bool non_empty(const std::optional<std::string>& value) { return value && !value->empty(); }

using text::lower;

// The host part of an address "scheme://host[:port]/...", brackets of an IPv6 literal removed.
std::string host_of(const std::string& url) {
  std::size_t start = url.find("://");
  if (start == std::string::npos) return "";
  start += 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  std::size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    return lower(authority.substr(1, close == std::string::npos ? std::string::npos : close - 1));
  }
  return lower(authority.substr(0, authority.find(':')));
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8, written as a dotted quad.
  if (!starts_with(host, "127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

// Python's truth test of a setting's value.
bool truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get<std::string>().empty();
  return !value.empty();
}

std::string one_decimal(double value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  return buf;
}

// The longest wait a Retry-After may ask of a request thread: a till serving a customer cannot
// hang on one answer of the cloud for hours.
constexpr std::chrono::seconds kMaxRetryAfter{60};

// Cloud answers go into exception texts and log lines: a few hundred characters say what went
// wrong, where a whole error page would flood the log.
constexpr std::size_t kMaxErrorText = 300;

std::string bounded(const std::string& text) {
  if (text.size() <= kMaxErrorText) return text;
  std::size_t cut = kMaxErrorText;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  return text.substr(0, cut) + "... (" + std::to_string(text.size()) + " bytes)";
}

// Whole seconds of a Retry-After header, as the request core honours it; absent for anything else.
std::optional<long long> whole_seconds(const std::string& value) {
  std::size_t begin = value.find_first_not_of(" \t");
  if (begin == std::string::npos) return std::nullopt;
  std::size_t end = value.find_last_not_of(" \t");
  std::string text = value.substr(begin, end - begin + 1);
  if (text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoll(text);
}

}  // namespace

const std::set<std::string> NON_REPEATABLE_RPCS = {"register_owner", "onboard_new_owner",
                                                   "activate_pos_device", "password_reset_allowed"};

const std::set<std::string> SupabaseClient::BRANCH_SCOPED_TABLES = {
    "sale",    "sale_item",        "stock_movement",        "missing_stock",  "pos_shift",
    "expense", "purchase_expense", "purchase_expense_item", "device_registry"};

const std::vector<std::pair<std::string, std::string>> SupabaseClient::UPSERT_KEYS = {
    {"store", "uuid"},
    {"device_registry", "uuid"},
    {"user", "uuid"},
    {"settings", "uuid"},
    {"category", "uuid"},
    {"supplier", "uuid"},
    {"customer", "uuid"},
    {"expense_category", "uuid"},
    {"product", "uuid"},
    {"bulk_price", "uuid"},
    {"expense", "uuid"},
    {"asset", "uuid"},
    {"financial_instrument", "uuid"},
    {"sale", "uuid"},
    {"sale_item", "uuid"},
    {"purchase_expense", "uuid"},
    {"purchase_expense_item", "uuid"},
    {"rfm_settings", "uuid"},
    {"stock_movement", "uuid"},
    {"owner_equity_transaction", "uuid"},
    {"asset_revaluation_history", "uuid"},
    {"missing_stock", "uuid"},
};

void add_and_conditions(http::QueryParams& params, const std::string& conditions) {
  for (auto& [name, value] : params) {
    if (name == "and" && !value.empty()) {
      value = value.substr(0, value.size() - 1) + "," + conditions + ")";  // inside the closing ')'
      return;
    }
  }
  http::set_param(params, "and", "(" + conditions + ")");
}

std::string postgrest_quote(const std::string& value) {
  if (value.find_first_of(",.:()\"\\ ") == std::string::npos) return value;
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string postgrest_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

http::RetryPolicy cloud_transport_policy() {
  http::RetryPolicy policy;
  policy.total = 3;
  policy.backoff_factor = 0.5;
  policy.retry_statuses = {429, 500, 502, 503, 504};
  policy.retry_methods = {"HEAD", "GET", "OPTIONS", "POST", "PUT", "DELETE"};
  policy.retry_after_send = true;
  policy.max_retry_after = kMaxRetryAfter;
  return policy;
}

http::RetryPolicy one_shot_transport_policy() {
  http::RetryPolicy policy = http::RetryPolicy::one_shot(3, 0.5);
  policy.max_retry_after = kMaxRetryAfter;
  return policy;
}

PortalValues portal_values_of_current_request() {
  PortalValues values;
  web::Request* request = web::current_request();
  if (request == nullptr) return values;
  auto read = [&](const char* name) -> std::optional<std::string> {
    if (auto* text = request->g().get_if<std::string>(name)) return *text;
    return std::nullopt;
  };
  values.active_store_uuid = read("active_store_uuid");
  values.portal_key = read("portal_key");
  values.owner_uuid = read("owner_uuid");
  values.portal_request = request->g().contains("portal_request");
  return values;
}

ReachMemo* reach_memo_of_current_request() {
  web::Request* request = web::current_request();
  if (request == nullptr || (request->method() != "GET" && request->method() != "HEAD")) return nullptr;
  return &request->g().get_or_create<ReachMemo>("cloud_reach", [] { return ReachMemo{}; });
}

// --- Construction and identity ---------------------------------------------------------------------

SupabaseClient::SupabaseClient(std::optional<std::string> url, std::optional<std::string> key,
                               SupabaseClientOptions options)
    : options_(std::move(options)) {
  if (!options_.portal_values) options_.portal_values = portal_values_of_current_request;
  if (options_.machine == nullptr) options_.machine = &sys::system_machine_facts();
  if (options_.clock == nullptr) options_.clock = &sys::system_clock();
  if (options_.random == nullptr) options_.random = &sys::system_random();
  if (!options_.logger) options_.logger = web::app_logger();

  std::optional<std::string> setting_url, setting_key;
  if (options_.settings != nullptr) {
    auto read = [&](const char* name) -> std::optional<std::string> {
      Json value = options_.settings->get(name);
      if (value.is_string()) return value.get<std::string>();
      return std::nullopt;
    };
    setting_url = read("SUPABASE_URL");
    setting_key = read("SUPABASE_ANON_KEY");
  }
  auto first =
      [](std::initializer_list<std::optional<std::string>> candidates) -> std::optional<std::string> {
    for (const auto& candidate : candidates) {
      if (non_empty(candidate)) return candidate;
    }
    return std::nullopt;
  };
  std::optional<std::string> chosen_url = first({url, options_.machine->env("SUPABASE_URL"), setting_url});
  std::optional<std::string> chosen_key =
      first({key, options_.machine->env("SUPABASE_ANON_KEY"), setting_key});
  if (!chosen_url || !chosen_key) throw SupabaseConfigError(kMissingConfig);
  // The publishable key and a till's password (verify_login_user) travel in these requests: plain HTTP
  // is accepted only where nothing crosses a network, for the local stand-in.
  const std::string scheme_lower = lower(chosen_url->substr(0, chosen_url->find("://") + 3));
  const bool https = scheme_lower == "https://";
  const bool loopback_http = scheme_lower == "http://" && is_loopback_host(host_of(*chosen_url));
  if (!https && !loopback_http) {
    throw SupabaseConfigError(
        "SUPABASE_URL must be an https:// address (plain http only to a loopback host)");
  }
  url_ = *chosen_url;
  key_ = *chosen_key;

  headers_.add("apikey", key_);
  headers_.add("Authorization", "Bearer " + key_);
  headers_.add("Content-Type", "application/json");
  headers_.add("Prefer", "return=minimal");

  if (!options_.transport) {
    http::ClientOptions client_options;
    client_options.timeouts.connect = std::chrono::seconds(3);
    client_options.timeouts.read = std::chrono::seconds(15);
    client_options.max_idle_connections = 10;
    options_.transport = std::make_shared<http::Client>(std::move(client_options));
  }
  if (options_.settings != nullptr) options_.logger->info("Supabase client ready");
}

std::unique_ptr<SupabaseClient> create_supabase_client(SupabaseClientOptions options) {
  std::shared_ptr<spdlog::logger> logger = options.logger ? options.logger : web::app_logger();
  try {
    return std::make_unique<SupabaseClient>(std::nullopt, std::nullopt, std::move(options));
  } catch (const std::exception& error) {
    logger->warn("Supabase client creation failed: {}", error.what());
    throw;
  }
}

std::optional<std::string> SupabaseClient::setting_or_env(const std::string& name) const {
  if (options_.settings != nullptr) {
    Json value = options_.settings->get(name);
    if (value.is_null()) return std::nullopt;
    if (value.is_string()) return value.get<std::string>();
    return value.dump();
  }
  return options_.machine->env(name);
}

PortalValues SupabaseClient::portal() const { return options_.portal_values(); }

std::optional<std::string> SupabaseClient::store_uuid() const {
  PortalValues values = portal();
  if (non_empty(values.active_store_uuid)) return values.active_store_uuid;
  if (values.portal_request) return std::nullopt;
  return setting_or_env("STORE_UUID");
}

std::optional<std::string> SupabaseClient::branch_uuid() const {
  // The till's branch belongs to the till's store: a portal page working on another store must not
  // send it, or branch-aware policies would answer for the wrong branch.
  const PortalValues values = portal();
  if (values.portal_request || non_empty(values.active_store_uuid)) return std::nullopt;
  return setting_or_env("BRANCH_UUID");
}

std::optional<std::string> SupabaseClient::device_uuid() const { return setting_or_env("DEVICE_UUID"); }

std::optional<std::string> SupabaseClient::device_key() const {
  PortalValues values = portal();
  if (non_empty(values.portal_key)) return values.portal_key;
  if (values.portal_request) return std::nullopt;
  return setting_or_env("DEVICE_KEY");
}

std::optional<std::string> SupabaseClient::owner_uuid() const { return portal().owner_uuid; }

Json SupabaseClient::get_connection_info() {
  Json info = Json::object();
  info["url"] = url_;
  info["auth_mode"] = "anon_key_with_rls";
  info["has_device_key"] = non_empty(device_key());
  std::optional<std::string> store = store_uuid(), device = device_uuid();
  info["store_uuid"] = store ? Json(*store) : Json();
  info["device_uuid"] = device ? Json(*device) : Json();
  info["connection_valid"] = validate_connection();
  info["timeout_settings"] = Json::array({timeout_.connect, timeout_.read});
  return info;
}

// --- Sending ---------------------------------------------------------------------------------------

namespace {
thread_local std::optional<SteadyTime> current_deadline;

// What is left of the thread's deadline; none without one. Raises once it has passed.
std::optional<std::chrono::milliseconds> deadline_left(const std::string& what) {
  if (!current_deadline) return std::nullopt;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*current_deadline -
                                                                          std::chrono::steady_clock::now());
  if (left.count() <= 0)
    throw DeadlineExceededError("The time given to this sync ran out before " + what + " was sent");
  return left;
}
}  // namespace

std::optional<SteadyTime> thread_deadline() { return current_deadline; }

DeadlineScope::DeadlineScope(std::optional<SteadyTime> deadline) : previous_(current_deadline) {
  if (deadline && (!current_deadline || *deadline < *current_deadline)) current_deadline = deadline;
}

DeadlineScope::~DeadlineScope() { current_deadline = previous_; }

http::Timeouts SupabaseClient::to_timeouts(const CloudTimeout& timeout) const {
  http::Timeouts t;
  t.connect = std::chrono::milliseconds(std::llround(timeout.connect * 1000.0));
  t.read = std::chrono::milliseconds(std::llround(timeout.read * 1000.0));
  // The read time-out only measures silence: an answer that trickles in a byte at a time never trips
  // it, so the whole exchange gets a bound of its own as well.
  t.total = options_.request_deadline.count() > 0 ? options_.request_deadline : t.connect + t.read;
  if (current_deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*current_deadline -
                                                                      std::chrono::steady_clock::now());
    left = std::max(left, std::chrono::milliseconds(1));
    t.total = t.total.count() > 0 ? std::min(t.total, left) : left;
    t.connect = t.connect.count() > 0 ? std::min(t.connect, left) : left;
  }
  return t;
}

void SupabaseClient::sleep_seconds(double seconds) {
  auto wait = std::chrono::milliseconds(std::llround(seconds * 1000.0));
  // A wait past the thread's deadline is cut to it; the next attempt then is not sent.
  if (current_deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*current_deadline -
                                                                            std::chrono::steady_clock::now());
    wait = std::max(std::chrono::milliseconds(0), std::min(wait, left));
  }
  options_.clock->sleep_for(wait);
}

http::Response SupabaseClient::session_send(http::Request request, const http::RetryPolicy& policy) {
  request.headers.set("Connection", "keep-alive");
  sys::Clock* clock = options_.clock;
  return http::send_with_retry(
      *options_.transport, request, policy,
      [clock](std::chrono::milliseconds wait) { clock->sleep_for(wait); }, [clock] { return clock->now(); });
}

Json SupabaseClient::sanitize_payload_for_table(const std::string& table_name, const Json& payload) const {
  std::set<std::string> learned = unsupported_columns(table_name);
  if (learned.empty() || payload.is_null()) return payload;
  auto strip = [&](const Json& row) {
    Json kept = Json::object();
    for (auto it = row.begin(); it != row.end(); ++it) {
      if (learned.count(it.key()) == 0) kept[it.key()] = it.value();
    }
    return kept;
  };
  if (payload.is_array()) {
    Json out = Json::array();
    for (const Json& element : payload) out.push_back(element.is_object() ? strip(element) : element);
    return out;
  }
  if (payload.is_object()) return strip(payload);
  return payload;
}

std::set<std::string> SupabaseClient::unsupported_columns(const std::string& endpoint) const {
  std::lock_guard lock(columns_mutex_);
  auto it = unsupported_columns_.find(endpoint);
  return it == unsupported_columns_.end() ? std::set<std::string>() : it->second;
}

std::optional<std::string> SupabaseClient::extract_unknown_column(
    const std::optional<std::string>& error_text) {
  static const std::regex pattern("Could not find the '([^']+)' column");
  if (!error_text) return std::nullopt;
  std::smatch match;
  if (std::regex_search(*error_text, match, pattern)) return match[1].str();
  return std::nullopt;
}

// One request of the request core, from its first attempt to its answer or its failure: what every
// attempt sends, and what the attempts so far have learned. The attempts are the request's one retry
// layer: the transport sends each attempt once, unless the caller asked for `resends`.
class SupabaseClient::RequestRun {
 public:
  RequestRun(SupabaseClient& client, const std::string& method, const std::string& endpoint,
             RequestOptions options)
      : client_(client),
        log_(*client.options_.logger),
        method_(method),
        endpoint_(endpoint),
        options_(std::move(options)),
        address_(client.url_ + "/rest/v1/" + endpoint),
        is_rpc_(starts_with(endpoint, "rpc/")),
        headers_(request_headers()),
        timeout_(request_timeout()),
        payload_(request_body()),
        policy_(transport_policy()),
        memo_(client.options_.reach_memo ? client.options_.reach_memo() : nullptr),
        last_attempt_(options_.retries) {}

  Json send() {
    if (memo_ && memo_->unreached) throw unreached_before();
    for (int attempt = 0; attempt <= last_attempt_; ++attempt) {
      stop_at_deadline();
      ++attempts_;
      const bool attempt_left = attempt < last_attempt_;
      std::optional<http::Response> response = send_attempt(attempt, attempt_left);
      if (!response) continue;
      if (std::optional<Json> answer = read_answer(*response, attempt, attempt_left))
        return std::move(*answer);
    }
    throw connection_error();
  }

 private:
  // --- What every attempt sends ---

  // The client's default headers, this request's tenant, then the caller's own, which win.
  http::Headers request_headers() const {
    http::Headers headers = client_.headers_;
    auto add_tenant = [&](const char* name, const std::optional<std::string>& value) {
      if (non_empty(value)) headers.set(name, *value);
    };
    add_tenant("x-store-uuid", client_.store_uuid());
    add_tenant("x-branch-uuid", client_.branch_uuid());
    add_tenant("x-device-key", client_.device_key());
    add_tenant("x-owner-uuid", client_.owner_uuid());
    for (const auto& [name, value] : options_.headers) headers.set(name, value);
    return headers;
  }

  CloudTimeout request_timeout() const {
    if (options_.timeout && (options_.timeout->connect != 0 || options_.timeout->read != 0))
      return *options_.timeout;
    return client_.timeout_;
  }

  // The body without the columns the cloud's table was found to lack.
  std::optional<Json> request_body() {
    if (!options_.data) return std::nullopt;
    // A body with no column to strip is sent as given: a push batch is a thousand records.
    if (client_.unsupported_columns(endpoint_).empty()) return std::move(options_.data);
    return client_.sanitize_payload_for_table(endpoint_, *options_.data);
  }

  // Every answer comes back to the attempts; only a caller that asks for `resends` (in place of the
  // attempts, which it sets to none) lets the transport send a refused connection again at once.
  http::RetryPolicy transport_policy() const {
    http::RetryPolicy policy = http::RetryPolicy::none();
    policy.retry_statuses.clear();
    if (options_.resends) {
      policy = one_shot_transport_policy();
      policy.total = *options_.resends;
      policy.backoff_factor = 0;
    }
    return policy;
  }

  // --- Failures and their tally ---

  // Counts a request that ended without its answer: busy when its last failed attempt reached a cloud
  // that was too slow or asked to wait, unreached when it reached no cloud at all.
  void count_failure() { ++(last_failure_busy_ ? client_.busy_failures_ : client_.unreached_failures_); }

  APIConnectionError connection_error() {
    count_failure();
    return APIConnectionError("Request failed after " + std::to_string(attempts_) +
                              " attempts: " + (last_failure_ ? *last_failure_ : std::string("no attempt was answered")));
  }

  // A request of work whose memo holds a connection that failed: not sent, and counted like that one.
  APIConnectionError unreached_before() {
    last_failure_busy_ = false;
    count_failure();
    return APIConnectionError("Request not sent: no connection to the cloud could be made earlier in this "
                              "request: " +
                              *memo_->unreached);
  }

  // The thread's deadline passed (during a wait before this attempt, say): nothing more is sent.
  void stop_at_deadline() {
    try {
      deadline_left(method_ + " " + endpoint_);
    } catch (const DeadlineExceededError&) {
      // Only an attempt that failed before can have used the time up: the cloud was too slow for it.
      if (attempts_ > 0) count_failure();
      throw;
    }
  }

  void wait_before_next(int attempt, bool attempt_left) {
    if (attempt_left) client_.sleep_seconds(std::pow(2.0, attempt));
  }

  // --- One attempt ---

  // The answer of one attempt, or none when the attempt failed in the transport and the next may follow.
  std::optional<http::Response> send_attempt(int attempt, bool attempt_left) {
    try {
      http::Request request;
      request.method = method_;
      request.url = http::with_query(address_, options_.params);
      request.headers = headers_;
      if (payload_) request.body = payload_->dump();
      request.timeouts = client_.to_timeouts(timeout_);
      return client_.session_send(std::move(request), policy_);
    } catch (const http::Error& error) {
      note_transport_failure(error);
      if (memo_ && error.failure() == http::Failure::ConnectFailed) {
        memo_->unreached = last_failure_;
        throw connection_error();
      }
    } catch (const std::exception& error) {
      last_failure_ = error.what();
      last_failure_busy_ = false;
    }
    wait_before_next(attempt, attempt_left);
    return std::nullopt;
  }

  // Raises when this failure ends the request: at the deadline, or for a call that must not happen
  // twice once the server may have it.
  void note_transport_failure(const http::Error& error) {
    last_failure_ = error.what();
    // The request reached the cloud and the answer did not come in time, or the cloud asked to wait.
    const bool rate_limited = error.failure() == http::Failure::RetriesExhausted && error.status() == 429;
    last_failure_busy_ = error.failure() == http::Failure::Timeout || rate_limited;
    // An attempt cut off at the deadline (a few milliseconds early, as libcurl counts) is the last.
    if (current_deadline &&
        *current_deadline - std::chrono::steady_clock::now() < std::chrono::milliseconds(50)) {
      count_failure();
      throw DeadlineExceededError("The time given to this sync ran out during " + method_ + " " + endpoint_ +
                                  " (" + error.what() + ")");
    }
    // Once the server may have the request, a call that must not happen twice is not sent again; a 429
    // is the server's word that it did nothing.
    const bool may_repeat =
        options_.repeatable || error.failure() == http::Failure::ConnectFailed || rate_limited;
    if (!may_repeat) throw connection_error();
  }

  // --- Reading an answer ---

  // The request's answer, or none when another attempt is to follow; raises a refusal.
  std::optional<Json> read_answer(http::Response& response, int attempt, bool attempt_left) {
    if (client_.options_.settings != nullptr && truthy(client_.options_.settings->get("DEBUG_SYNC"))) {
      log_.debug("API {} {} \u2192 {}", method_, endpoint_, response.status);
    }
    const int status = response.status;
    if (status >= 200 && status <= 299) return read_success(response);
    if (status >= 400 && status <= 499) return read_refusal(response, attempt, attempt_left);
    if (status >= 500) {
      read_server_failure(response, attempt, attempt_left);
      return std::nullopt;
    }
    // 1xx and 3xx: the cloud's REST interface never means them; nothing a retry would change.
    throw APIClientError("Client error " + std::to_string(status) + ": " + bounded(response.body),
                         CloudFailureKind::kRefused, status, CloudAnswer::of_body(response.body));
  }

  Json read_success(http::Response& response) {
    if (options_.answer_text) {
      *options_.answer_text = std::move(response.body);
      return Json();
    }
    if (response.body.empty()) return Json::object();
    try {
      return Json::parse(response.body);
    } catch (const Json::parse_error& error) {
      log_.warn("Invalid JSON response: {}", error.what());
      if (!options_.require_json) return Json::object();
      const std::optional<std::string> type = response.headers.get("Content-Type");
      ++client_.unreadable_failures_;
      throw UnreadableAnswerError("The cloud's answer to " + method_ + " " + endpoint_ +
                                      " could not be read (status " + std::to_string(response.status) + ", " +
                                      (type ? *type : std::string("no content type")) +
                                      "), so nothing was taken from it",
                                  response.status);
    }
  }

  std::optional<Json> read_refusal(const http::Response& response, int attempt, bool attempt_left) {
    const int status = response.status;
    const std::string& text = response.body;
    if (status == 409) {
      CloudAnswer answer = CloudAnswer::of_body(text);
      if (answer.sql_state == sql_state::kForeignKeyViolation) {
        throw ForeignKeyViolationError("FK violation: " + bounded(text), status, std::move(answer));
      }
      // A duplicate is a refusal like any other: the caller decides whether it may ignore it.
      throw APIClientError("Client error 409: " + bounded(text), CloudFailureKind::kRefused, status,
                           std::move(answer));
    }
    if (status == 404) {
      log_.warn("Resource not found: {}", endpoint_);
      if (is_rpc_) throw APIClientError("RPC not found: " + endpoint_, CloudFailureKind::kNotOffered, status);
      // A table the cloud does not have reads as empty; a write to it did not happen.
      if (method_ == "GET") return Json::array();
      throw APIClientError("Client error 404: " + bounded(text), CloudFailureKind::kRefused, status,
                           CloudAnswer::of_body(text));
    }
    if (status == 429) {
      wait_after_rate_limit(response, attempt, attempt_left);
      return std::nullopt;
    }
    if (strip_unknown_column(text)) {
      // The stripped payload always gets its send, even when the strip used the last attempt.
      if (!attempt_left) ++last_attempt_;
      return std::nullopt;
    }
    throw APIClientError("Client error " + std::to_string(status) + ": " + bounded(text),
                         CloudFailureKind::kRefused, status, CloudAnswer::of_body(text));
  }

  // The server's word that it did nothing: every call may send again, one-shot ones too. Its
  // Retry-After (whole seconds, at most a minute) names the wait; without one the wait doubles as
  // after a caught failure, so a sync cycle or a page is not held a minute per answer.
  void wait_after_rate_limit(const http::Response& response, int attempt, bool attempt_left) {
    last_failure_ = "Rate limited (429): " + bounded(response.body);
    last_failure_busy_ = true;
    if (!attempt_left) return;
    double wait = std::pow(2.0, attempt);
    if (auto header = response.headers.get("Retry-After")) {
      std::optional<long long> seconds = whole_seconds(*header);
      if (!seconds) {
        last_failure_ = "invalid Retry-After header: " + bounded(*header);
        client_.sleep_seconds(wait);
        return;
      }
      wait = static_cast<double>(std::min<long long>(*seconds, kMaxRetryAfter.count()));
    }
    log_.warn("Rate limited, waiting {}s", static_cast<long long>(wait));
    client_.sleep_seconds(wait);
  }

  // A table write refused for a column the cloud's table lacks: the column is learned for the client's
  // life and the body sent again without it. False when the refusal names no new such column.
  bool strip_unknown_column(const std::string& text) {
    if (method_ != "POST" || is_rpc_ || !payload_ || !(payload_->is_object() || payload_->is_array()))
      return false;
    std::optional<std::string> column = extract_unknown_column(text);
    if (!column) return false;
    {
      std::lock_guard lock(client_.columns_mutex_);
      if (!client_.unsupported_columns_[endpoint_].insert(*column).second) return false;
    }
    payload_ = client_.sanitize_payload_for_table(endpoint_, *payload_);
    log_.warn("Stripping unsupported column '{}' from {}", *column, endpoint_);
    return true;
  }

  // A 5xx: sent again after a wait while attempts are left and the call may happen twice.
  void read_server_failure(const http::Response& response, int attempt, bool attempt_left) {
    const int status = response.status;
    if (attempt_left && options_.repeatable) {
      const double wait = std::pow(2.0, attempt) + 0.5 * attempt;
      log_.warn("Server error {}: {}. Retry in {}s", status, bounded(response.body), one_decimal(wait));
      client_.sleep_seconds(wait);
      return;
    }
    ++client_.busy_failures_;
    throw APIServerError("Server error " + std::to_string(status) + ": " + bounded(response.body), status,
                         CloudAnswer::of_body(response.body));
  }

  SupabaseClient& client_;
  spdlog::logger& log_;
  const std::string method_;
  const std::string endpoint_;
  RequestOptions options_;
  const std::string address_;
  const bool is_rpc_;
  const http::Headers headers_;
  const CloudTimeout timeout_;
  std::optional<Json> payload_;
  const http::RetryPolicy policy_;
  ReachMemo* const memo_;

  std::optional<std::string> last_failure_;
  // Whether the last failed attempt reached a cloud that was too slow or asked to wait, rather than no
  // cloud at all.
  bool last_failure_busy_ = false;
  int attempts_ = 0;
  int last_attempt_;
};

Json SupabaseClient::make_request(const std::string& method, const std::string& endpoint,
                                   RequestOptions options) {
  return RequestRun(*this, method, endpoint, std::move(options)).send();
}

// --- Query builder and server functions -------------------------------------------------------------

PostgrestQueryBuilder::PostgrestQueryBuilder(SupabaseClient& client, std::string table_name)
    : client_(client), table_name_(std::move(table_name)) {}

PostgrestQueryBuilder& PostgrestQueryBuilder::select(const std::string& columns) {
  http::set_param(params_, "select", columns);
  return *this;
}

PostgrestQueryBuilder& PostgrestQueryBuilder::filter(const Conditions& conditions) {
  if (conditions.empty()) return *this;
  std::string joined;
  for (const auto& [column, value] : conditions) {
    if (!joined.empty()) joined += ",";
    joined += column + ".eq." + postgrest_quote(postgrest_text(value));
  }
  add_and_conditions(params_, joined);
  return *this;
}

PostgrestQueryBuilder& PostgrestQueryBuilder::upsert(Json json,
                                                     const std::optional<std::string>& on_conflict) {
  method_ = "POST";
  payload_ = std::move(json);
  headers_.set("Prefer", "resolution=merge-duplicates,return=representation");
  std::string column = "uuid";
  if (on_conflict && !on_conflict->empty()) {
    column = *on_conflict;
  } else {
    for (const auto& [table, key] : SupabaseClient::UPSERT_KEYS) {
      if (table == table_name_) column = key;
    }
  }
  http::set_param(params_, "on_conflict", column);
  return *this;
}

PostgrestQueryBuilder& PostgrestQueryBuilder::update(Json json) {
  method_ = "PATCH";
  payload_ = std::move(json);
  headers_.set("Prefer", "return=representation");
  return *this;
}

PostgrestResponse PostgrestQueryBuilder::execute() {
  RequestOptions options;
  options.data = payload_;
  options.params = params_;
  options.headers = headers_;
  return PostgrestResponse{client_.make_request(method_, table_name_, std::move(options))};
}

PostgrestQueryBuilder SupabaseClient::table(const std::string& table_name) {
  return PostgrestQueryBuilder(*this, table_name);
}

Json SupabaseClient::rpc(const std::string& function_name, const Json& params) {
  RequestOptions options;
  options.data = (params.is_null() || params.empty()) ? Json::object() : params;
  options.headers.set("Prefer", "return=representation");
  options.retries = 2;
  options.repeatable = NON_REPEATABLE_RPCS.count(function_name) == 0;
  return make_request("POST", "rpc/" + function_name, std::move(options));
}

// --- Sync server functions -------------------------------------------------------------------------

Json SupabaseClient::rpc_bulk_upsert(const Json& payload, const WireSchema* schema) {
  Json batches = Json::array();
  if (payload.is_object()) {
    for (auto it = payload.begin(); it != payload.end(); ++it) {
      batches.push_back({{"table", it.key()}, {"records", it.value()}});
    }
  } else if (payload.is_array()) {
    batches = payload;
  }

  Json to_send = Json::array();
  for (const Json& batch : batches) {
    if (!batch.is_object()) continue;
    auto table_it = batch.find("table");
    if (table_it == batch.end() || !table_it->is_string() || table_it->get<std::string>().empty()) continue;
    const std::string table = table_it->get<std::string>();
    const WireColumns* columns = nullptr;
    if (schema != nullptr) {
      auto found = schema->find(table);
      if (found != schema->end()) columns = &found->second;
    }
    Json rows = Json::array();
    auto records_it = batch.find("records");
    if (records_it != batch.end() && records_it->is_array()) {
      for (const Json& record : *records_it) {
        if (std::optional<Json> row = serialize_record(record, columns)) rows.push_back(std::move(*row));
      }
    }
    if (rows.empty()) continue;
    if (!unsupported_columns(table).empty()) rows = sanitize_payload_for_table(table, rows);
    if (rows.empty()) continue;
    to_send.push_back({{"table", table}, {"records", std::move(rows)}});
  }
  if (to_send.empty()) return Json{{"batches", Json::array()}, {"errors", Json::array()}};

  RequestOptions options;
  options.data = Json{{"payload", {{"batches", std::move(to_send)}}}};
  options.headers.set("Prefer", "return=representation");
  options.retries = 2;
  options.timeout = CloudTimeout{60, 60};
  // An answer that cannot be read says nothing of which records the cloud took.
  options.require_json = true;
  Json answer = make_request("POST", "rpc/sync_bulk_upsert", std::move(options));
  if (!answer.is_object())
    throw APIClientError(std::string("sync_bulk_upsert unexpected type: ") + answer.type_name());
  return answer;
}

tz::Timestamp SupabaseClient::get_server_time() {
  RequestOptions options;
  options.data = Json::object();
  options.headers.set("Prefer", "return=representation");
  options.retries = 0;
  options.timeout = CloudTimeout{5, 5};
  // A probe that timed out is not sent again: a late reading is off by the wait, and a till whose cloud
  // stays silent must not wait out three more time-outs before it can sync or sign in offline. A
  // refused connection gets one more try at once; the next cycle asks again anyway.
  options.repeatable = false;
  options.resends = 1;
  Json answer = make_request("POST", "rpc/sync_server_time", std::move(options));
  Json value = answer;
  if (answer.is_object()) value = answer.contains("server_time") ? answer["server_time"] : Json();
  if (!value.is_string()) throw APIClientError("sync_server_time returned no server_time");
  const std::string original = value.get<std::string>();
  std::string text;
  for (char c : original) {
    if (c == 'Z') {
      text += "+00:00";
    } else {
      text += c;
    }
  }
  std::optional<tz::DateTime> parsed = tz::parse_iso_datetime(text);
  if (!parsed) {
    try {
      throw std::invalid_argument("not an ISO 8601 date and time: '" + bounded(text) + "'");
    } catch (const std::invalid_argument&) {
      std::throw_with_nested(
          APIClientError("sync_server_time returned invalid time: '" + bounded(original) + "'"));
    }
  }
  // A time without offset is the server's UTC; one with an offset names its instant.
  return parsed->utc();
}

bool SupabaseClient::rpc_sync_available() {
  const double now = std::chrono::duration<double>(options_.clock->now().time_since_epoch()).count();
  {
    std::lock_guard lock(cache_mutex_);
    if (rpc_available_cache_ && now - rpc_available_cache_->second < 600) return rpc_available_cache_->first;
  }
  bool available = false;
  try {
    RequestOptions options;
    options.data = Json{{"payload", {{"batches", Json::array()}}}};
    options.retries = 1;
    options.timeout = CloudTimeout{4, 4};
    make_request("POST", "rpc/sync_bulk_upsert", std::move(options));
    available = true;
  } catch (const APIClientError& error) {
    options_.logger->info("RPC sync_bulk_upsert not available: {}", error.what());
    available = false;
  } catch (const std::exception& error) {
    if (probe_failure(error) == ProbeFailure::kNoConnection) {
      options_.logger->debug("RPC availability check timed out \u2014 keeping previous state: {}",
                             error.what());
      std::lock_guard lock(cache_mutex_);
      if (rpc_available_cache_) return rpc_available_cache_->first;
      available = false;
    } else {
      options_.logger->debug("RPC availability check failed: {}", error.what());
      available = false;
    }
  }
  std::lock_guard lock(cache_mutex_);
  rpc_available_cache_ = std::make_pair(available, now);
  return available;
}

// --- Connection probes -----------------------------------------------------------------------------

bool SupabaseClient::validate_connection(int timeout_seconds) {
  const std::vector<std::string> probes = {url_ + "/auth/v1/health", url_ + "/rest/v1/"};
  try {
    for (const std::string& probe : probes) {
      http::Request request;
      request.method = "GET";
      request.url = probe;
      request.headers.add("apikey", key_);
      request.headers.add("Authorization", "Bearer " + key_);
      request.timeouts = to_timeouts(CloudTimeout{5, static_cast<double>(timeout_seconds)});
      http::Response response = session_send(std::move(request), cloud_transport_policy());
      if (response.status >= 200 && response.status <= 299) return true;
      options_.logger->warn("Probe GET {} \u2192 {}", probe, response.status);
    }
  } catch (const std::exception& error) {
    options_.logger->warn("Connection validation failed: {}", error.what());
    return false;
  }
  return false;
}

Json SupabaseClient::test_table_access(const std::string& table_name) {
  Json result = {{"table", table_name}, {"accessible", false}, {"can_read", false},
                 {"can_write", false},  {"record_count", 0},   {"error", nullptr}};
  try {
    RequestOptions first;
    first.params = {{"select", "uuid"}, {"limit", "1"}};
    first.retries = 1;
    Json answer = make_request("GET", table_name, std::move(first));
    if (answer.is_array()) {
      result["accessible"] = true;
      result["can_read"] = true;
      RequestOptions second;
      second.params = {{"select", "uuid"}, {"limit", "1000"}};
      second.retries = 1;
      Json rows = make_request("GET", table_name, std::move(second));
      if (rows.is_array()) result["record_count"] = rows.size();
    }
  } catch (const std::exception& error) {
    result["error"] = error.what();
  }
  return result;
}

}  // namespace kov::cloud_client
