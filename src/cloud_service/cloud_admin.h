// The cloud service's one road to the cloud database with the service-role key: a function call and a
// table read, each a single request on a fresh connection, no retry, no log line. Failures come back as
// the cloud client's APIConnectionError and APIClientError; an answer that is not JSON as a parse error.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cloud_client/supabase_client.h"
#include "platform/http/client.h"
#include "platform/web/settings.h"

namespace kov::cloud_service {

using Json = nlohmann::json;
using cloud_client::APIClientError;
using cloud_client::APIConnectionError;

// 3 seconds to connect, 15 seconds for the answer.
http::Timeouts admin_timeouts();

// Where the privileged requests go and what they carry. `transport` null: a fresh client per request.
struct AdminAccess {
  const web::Settings* settings = nullptr;  // SUPABASE_URL and SUPABASE_SERVICE_ROLE_KEY
  http::Sender* transport = nullptr;
};

// apikey and Authorization with the service-role key, and the JSON content type. Throws
// APIConnectionError, before anything is sent, when either setting is missing or empty.
http::Headers admin_headers(const web::Settings& settings);

// POST <SUPABASE_URL>/rest/v1/rpc/<function> with `params` as the body. An empty answer is {}.
Json call_service_rpc(const AdminAccess& access, const std::string& function_name, const Json& params);

// A PostgREST query, in order: select, filters ("eq.x", "in.(a,b)"), limit.
using RowParam = std::pair<std::string, std::variant<std::string, long long>>;
// GET <SUPABASE_URL>/rest/v1/<table>?params. Any JSON that is not an array is no row.
std::vector<Json> read_service_rows(const AdminAccess& access, const std::string& table,
                                    const std::vector<RowParam>& params);

}  // namespace kov::cloud_service
