// The tenant guards: the rules that keep the till's synchronisation inside its own store. Checks for one
// record, a batch, a query and a write, readers of the till's tenant context, wrappers that put a check
// in front of an operation or a request handler, and filters over records. Records are JSON objects.
// Batch violations are logged as a security incident on the logger "sync.guards". Nothing here keeps
// state between calls: every check reads the settings when it runs, so it may run on any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/web/routing.h"

namespace kov::web {
class App;
}

namespace kov::sync {

// Every tenant violation, and every check that could not be completed. Describes itself with exactly
// its message. The other fields are null when the raise does not set them; record_uuid and
// actual_store hold the record's own values as they stand.
class TenantViolationError : public std::runtime_error {
 public:
  using Json = nlohmann::json;

  explicit TenantViolationError(const std::string& message, Json record_uuid = nullptr,
                                Json expected_store = nullptr, Json actual_store = nullptr,
                                Json operation = nullptr);

  std::string message() const { return what(); }
  const Json& record_uuid() const { return record_uuid_; }
  const Json& expected_store() const { return expected_store_; }
  const Json& actual_store() const { return actual_store_; }
  const Json& operation() const { return operation_; }

 private:
  Json record_uuid_;
  Json expected_store_;
  Json actual_store_;
  Json operation_;
};

// What validate_tenant_batch keeps of a record that failed: the record and the error's fields.
struct InvalidEntry {
  nlohmann::json record;
  std::string error;
  nlohmann::json record_uuid;
  nlohmann::json expected_store;
  nlohmann::json actual_store;
};

// The valid records (a JSON array, input order) and the invalid entries of a batch.
using TenantBatch = std::pair<nlohmann::json, std::vector<InvalidEntry>>;

// True when the record's `store_uuid` is non-empty and equals expected_store (so an empty expected store
// refuses every record). A record without a store, or of another store, raises with the label in the
// message; a check that fails (a record that is not an object) writes an error line and raises the
// "could not be completed" error. No raise sets `operation`; nothing is logged for a plain refusal.
bool assert_tenant(const nlohmann::json& record, const std::string& expected_store,
                   const std::string& label = "operation");

// Examines every record of the array. When any fails: logs one security incident listing them, then
// raises "Batch validation failed: <n> records violate tenant isolation" (expected_store set). Otherwise
// returns (the records, no entries). std::invalid_argument when records is not an array.
TenantBatch validate_tenant_batch(const nlohmann::json& records, const std::string& expected_store,
                                  const std::string& label = "batch_operation");

// True for a non-empty store; otherwise raises "Query for <table> missing store_uuid during <label>"
// with `operation` the label. The query itself is not examined.
bool validate_tenant_query(const std::string& store_uuid, const std::string& table_name,
                           const std::string& label = "query");

// assert_tenant with the label "write (<label>)".
bool validate_tenant_write(const nlohmann::json& record, const std::string& store_uuid,
                           const std::string& label = "write");

// validate_tenant_batch with the label "push" / "pull"; the valid records, that is all of them.
nlohmann::json validate_tenant_push(const nlohmann::json& records, const std::string& store_uuid);
nlohmann::json validate_tenant_pull(const nlohmann::json& records, const std::string& store_uuid);

// Writes one critical line to "sync.guards": "TENANT ISOLATION VIOLATION: <label> - <n> records violate
// tenant boundaries. Expected store: <store>. Details: " and the incident record as JSON (timestamp,
// operation, expected_store, violations_count, violations with record_uuid, actual_store and error).
// Never raises.
void log_security_incident(const std::string& label, const std::vector<InvalidEntry>& invalid_entries,
                            const std::string& expected_store);

// The till's tenant identifiers as the settings hold them now; configured when both are non-empty.
struct TenantContext {
  std::optional<std::string> device_uuid;
  std::optional<std::string> store_uuid;
  bool configured = false;
};

// DEVICE_UUID and STORE_UUID from the application's settings. Without an application (a caller outside
// the running application) both are absent and configured is false; nothing is raised or logged.
TenantContext get_tenant_context(const web::App* app);

// True when configured; otherwise raises "Tenant context not configured - device/store not linked" with
// `operation` "tenant_context_validation".
bool validate_tenant_context(const web::App* app);

// A handler that reads STORE_UUID from the request's application at each call. When it is empty it
// writes the critical line "TENANT ISOLATION BREACH: No STORE_UUID in config!" to the application's
// logger and raises "Operation blocked: No tenant context established." (all fields null) without
// running the handler; otherwise it runs the handler and returns its answer unchanged.
web::Handler require_tenant_context(web::Handler handler);

// Runs validate_tenant_context(app) before every call of operation, which gets the call's arguments.
template <class F>
auto tenant_guarded(const web::App* app, F operation) {
  return [app, operation = std::move(operation)](auto&&... args) -> decltype(auto) {
    validate_tenant_context(app);
    return operation(std::forward<decltype(args)>(args)...);
  };
}

// For an operation whose first argument is a record: when the tenant context is configured, checks the
// record with validate_tenant_write(record, the context's store, name) before the call. When it is not
// configured the operation runs unchecked (kept so: nothing in the system relies on this wrapper).
template <class F>
auto tenant_write_guarded(const web::App* app, std::string name, F operation) {
  return [app, name = std::move(name), operation = std::move(operation)](const nlohmann::json& record,
                                                                         auto&&... rest) -> decltype(auto) {
    const TenantContext context = get_tenant_context(app);
    if (context.configured) validate_tenant_write(record, *context.store_uuid, name);
    return operation(record, std::forward<decltype(rest)>(rest)...);
  };
}

// The arguments of one call of an operation that tenant_batch_guarded wraps, as a generic caller
// passes them: positional ones in order, named ones by name.
struct CallArguments {
  nlohmann::json positional = nlohmann::json::array();
  nlohmann::json named = nlohmann::json::object();
};

// The records and the store a batch-guarded call is checked against: the records are the first
// positional argument, else the named "records", else none; the store is the named "store_uuid" when
// non-empty, else the second positional argument when there is one, else empty.
std::pair<nlohmann::json, std::string> batch_call_subject(const CallArguments& call);

// For an operation called with CallArguments: when the call names a non-empty store (see
// batch_call_subject), runs validate_tenant_batch(records, store, name) first; without a store the
// operation runs unchecked. The operation receives the very arguments of the call.
template <class F>
auto tenant_batch_guarded(std::string name, F operation) {
  return [name = std::move(name),
          operation = std::move(operation)](const CallArguments& call) -> decltype(auto) {
    const auto [records, store] = batch_call_subject(call);
    if (!store.empty()) validate_tenant_batch(records, store, name);
    return operation(call);
  };
}

// True exactly when the record names a store (present, not null) other than store_uuid; an empty-text
// store differs from any non-empty one. A value that is not an object names no store.
bool is_cross_tenant_record(const nlohmann::json& record, const std::string& store_uuid);

// (kept, filtered): the records of another store go to the second array, every other one (records
// without a store included) to the first, both in input order. Logs nothing; std::invalid_argument only
// when records is not an array.
std::pair<nlohmann::json, nlohmann::json> filter_cross_tenant_records(const nlohmann::json& records,
                                                                      const std::string& store_uuid);

// A copy of the record with `store_uuid` set to store_uuid; the record itself is left unchanged.
// std::invalid_argument when the record is not an object.
nlohmann::json sanitize_record_for_tenant(const nlohmann::json& record, const std::string& store_uuid);

}  // namespace kov::sync
