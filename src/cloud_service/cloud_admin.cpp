/*
 * Sends single privileged requests to the cloud database's REST interface and turns the answers
 * into JSON. Both public calls follow one path: take the settings, build the URL and
 * admin_headers, send through exchange, then sort the outcome. A transport failure becomes
 * APIConnectionError, a status of 400 or above becomes APIClientError, and the rest is parsed. No
 * state is carried from one call to the next.
 */
#include "cloud_service/cloud_admin.h"

#include "platform/http/url.h"

namespace kov::cloud_service {
namespace {

// A missing setting and one that is not a string both come back as "", which admin_headers then
// refuses.
std::string setting_text(const web::Settings& settings, const std::string& name) {
  const Json value = settings.get(name);
  return value.is_string() ? value.get<std::string>() : "";
}

// One exchange; a fresh client keeps no connection for later, as a privileged call must not share one.
http::Response exchange(const AdminAccess& access, http::Request request) {
  // Set on the request as well as on the client's options, so that a transport supplied by the
  // caller gets the same limits.
  request.timeouts = admin_timeouts();
  if (access.transport) return access.transport->send(request);
  http::ClientOptions options;
  options.timeouts = admin_timeouts();
  options.max_idle_connections = 0;
  http::Client client(options);
  return client.send(request);
}

const web::Settings& settings_of(const AdminAccess& access) {
  // Null settings are read as an empty set, so such an access ends in the "missing" error of
  // admin_headers instead of a null dereference.
  static const web::Settings none;
  return access.settings ? *access.settings : none;
}

}  // namespace

http::Timeouts admin_timeouts() {
  http::Timeouts t;
  t.connect = std::chrono::seconds(3);
  t.read = std::chrono::seconds(15);
  return t;
}

http::Headers admin_headers(const web::Settings& settings) {
  const std::string url = setting_text(settings, "SUPABASE_URL");
  const std::string key = setting_text(settings, "SUPABASE_SERVICE_ROLE_KEY");
  if (url.empty() || key.empty())
    throw APIConnectionError(
        "SUPABASE_URL/SUPABASE_SERVICE_ROLE_KEY missing: privileged writes are disabled");
  http::Headers headers;
  headers.set("apikey", key);
  headers.set("Authorization", "Bearer " + key);
  headers.set("Content-Type", "application/json");
  return headers;
}

Json call_service_rpc(const AdminAccess& access, const std::string& function_name, const Json& params) {
  const web::Settings& settings = settings_of(access);
  http::Request request;
  request.method = "POST";
  request.url = setting_text(settings, "SUPABASE_URL") + "/rest/v1/rpc/" + function_name;
  // The URL above may have been built from an empty setting; this call throws in that case, so the
  // request never leaves.
  request.headers = admin_headers(settings);
  request.body = params.dump();
  http::Response answer;
  try {
    answer = exchange(access, std::move(request));
  } catch (const http::Error& e) {
    // The http::Error stays nested inside the new exception, so a handler can still unwrap the
    // transport's own cause.
    std::throw_with_nested(APIConnectionError(function_name + " request failed: " + e.what()));
  }
  // Must stand before the general test below, which would also catch 404 and lose the hint about
  // grants.
  if (answer.status == 404)
    throw APIClientError(function_name + " is not exposed to service_role \u2014 check migration 021 grants");
  if (answer.status >= 400)
    throw APIClientError(function_name + " failed " + std::to_string(answer.status) + ": " + answer.body);
  // An empty text is not valid JSON, so without this line a function that returns nothing would
  // end in a parse error.
  if (answer.body.empty()) return Json::object();
  return Json::parse(answer.body);
}

std::vector<Json> read_service_rows(const AdminAccess& access, const std::string& table,
                                    const std::vector<RowParam>& params) {
  const web::Settings& settings = settings_of(access);
  http::Request request;
  request.method = "GET";
  http::QueryParams query;
  // The order of `params` is kept in the query. Numbers become decimal text, so {"limit", 1LL} is
  // sent as limit=1.
  for (const auto& [name, value] : params) {
    if (const auto* text = std::get_if<std::string>(&value)) {
      query.emplace_back(name, *text);
    } else {
      query.emplace_back(name, std::to_string(std::get<long long>(value)));
    }
  }
  request.headers = admin_headers(settings);
  request.headers.set("Accept", "application/json");
  request.url = http::with_query(setting_text(settings, "SUPABASE_URL") + "/rest/v1/" + table, query);
  http::Response answer;
  try {
    answer = exchange(access, std::move(request));
  } catch (const http::Error& e) {
    std::throw_with_nested(APIConnectionError("read " + table + " failed: " + e.what()));
  }
  if (answer.status >= 400)
    throw APIClientError("read " + table + " failed " + std::to_string(answer.status) + ": " + answer.body);
  Json parsed = Json::parse(answer.body);
  if (!parsed.is_array()) return {};
  return std::vector<Json>(parsed.begin(), parsed.end());
}

}  // namespace kov::cloud_service
