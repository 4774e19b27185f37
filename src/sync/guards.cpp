/*
 * Compares the store that a JSON record names with the store the caller expects and turns a
 * mismatch into a TenantViolationError. assert_tenant decides for one record; the write check
 * hands straight to it, while the batch check runs it over an array, gathers the failures, logs
 * them once and then raises, and push and pull go through that. A second path asks the
 * application's settings, at the time of the call, whether a store is linked at all. The filter
 * functions near the end follow a milder rule: a record without a store is refused by
 * assert_tenant but kept by them.
 */
#include "sync/guards.h"

#include <cxxabi.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "config/logging_config.h"
#include "platform/sys/clock.h"
#include "platform/tz/tz.h"
#include "platform/web/app.h"
#include "platform/web/logging.h"
#include "platform/web/request.h"

namespace kov::sync {

namespace {

using Json = nlohmann::json;

std::shared_ptr<spdlog::logger> guards_log() { return config::get_logger("sync.guards"); }

// A value that counts as no value: null, an empty text, false, zero or an empty container.
bool is_empty(const Json& value) {
  // Numbers are compared as double, so 0 and -0.0 are empty while the text "0" is not. A binary
  // value falls to the default and counts as a value.
  switch (value.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::string:
      return value.get_ref<const std::string&>().empty();
    case Json::value_t::boolean:
      return !value.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return value.get<double>() == 0.0;
    case Json::value_t::array:
    case Json::value_t::object:
      return value.empty();
    default:
      return false;
  }
}

// A value as it reads in a message: texts as they are, anything else as JSON.
std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Invalid UTF-8 comes out as the replacement character; with the strict handler dump would throw
  // while the message is being built.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Gives a copy, and null alike for a non-object, a missing key and a stored null, so callers can
// compare or report a field without checking the record's shape first.
Json field_of(const Json& record, const char* key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  return it == record.end() ? Json() : *it;
}

// The readable name of an error's dynamic type ("std::invalid_argument").
std::string type_name(const std::exception& error) {
  // typeid on a reference to a polymorphic class gives the type that was thrown, not
  // std::exception.
  const char* mangled = typeid(error).name();
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so free has to release it. When it fails, the
  // mangled name is returned.
  std::unique_ptr<char, decltype(&std::free)> readable(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  return status == 0 && readable ? std::string(readable.get()) : std::string(mangled);
}

// Has to run before a loop over the records: the JSON library iterates null as no elements and an
// object as its values, so null would otherwise pass for an empty batch.
void require_array(const Json& records) {
  if (!records.is_array())
    throw std::invalid_argument("records must be a JSON array, not " + std::string(records.type_name()));
}

// "2026-12-26T21:43:35.123456+00:00", the fraction left out when it is zero.
std::string utc_now_text() {
  return tz::format_iso(std::chrono::floor<std::chrono::microseconds>(sys::system_clock().now()));
}

}  // namespace

TenantViolationError::TenantViolationError(const std::string& message, Json record_uuid, Json expected_store,
                                           Json actual_store, Json operation)
    : std::runtime_error(message),
      record_uuid_(std::move(record_uuid)),
      expected_store_(std::move(expected_store)),
      actual_store_(std::move(actual_store)),
      operation_(std::move(operation)) {}

bool assert_tenant(const Json& record, const std::string& expected_store, const std::string& label) {
  try {
    // This throw lands in the std::exception handler below, so the caller sees a
    // TenantViolationError and not std::invalid_argument.
    if (!record.is_object()) {
      throw std::invalid_argument(std::string("record is a JSON ") + record.type_name() + ", not an object");
    }
    const Json store = field_of(record, "store_uuid");
    // Tested before the comparison, so an empty store cannot match an empty expected_store. By
    // is_empty, 0 and false count as missing too.
    if (is_empty(store)) {
      throw TenantViolationError("Record missing store_uuid during " + label, field_of(record, "uuid"),
                                 expected_store);
    }
    // JSON equality looks at the type as well as the content: the number 42 differs from the
    // expected text "42".
    if (store != Json(expected_store)) {
      throw TenantViolationError("Cross-tenant data detected during " + label + ": expected " +
                                     expected_store + ", got " + text_of(store),
                                 field_of(record, "uuid"), expected_store, store);
    }
    return true;
  } catch (const TenantViolationError&) {
    // TenantViolationError is a std::exception as well, so this handler has to come first;
    // otherwise a plain refusal would be logged and reworded as a check that could not be made.
    throw;
  } catch (const std::exception& e) {
    guards_log()->error("Error during tenant validation for {}: {}", label, e.what());
    // A check that cannot be made blocks the operation: sync code must never pass a record it could
    // not place in a store.
    throw TenantViolationError("Tenant validation could not be completed during " + label + " (" +
                                   type_name(e) + ") \u2014 blocking operation as a precaution",
                               field_of(record, "uuid"), expected_store);
  }
}

// One bad record refuses the whole batch, yet the loop goes on to the end so that the incident can
// list each offender. With three records, one of them from another store, the two good ones are
// not returned and the message counts 1.
TenantBatch validate_tenant_batch(const Json& records, const std::string& expected_store,
                                  const std::string& label) {
  require_array(records);
  Json valid = Json::array();
  std::vector<InvalidEntry> invalid;
  for (const Json& record : records) {
    try {
      assert_tenant(record, expected_store, label);
      valid.push_back(record);
    } catch (const TenantViolationError& e) {
      // The entry takes copies, because the error and the references it hands out end with this
      // handler.
      invalid.push_back({record, e.message(), e.record_uuid(), e.expected_store(), e.actual_store()});
    }
  }
  // Logging has to precede the throw. log_security_incident keeps its own std::exception failures
  // to itself, so they cannot replace the refusal.
  if (!invalid.empty()) {
    log_security_incident(label, invalid, expected_store);
    throw TenantViolationError(
        "Batch validation failed: " + std::to_string(invalid.size()) + " records violate tenant isolation",
        nullptr, expected_store);
  }
  // Reached only when nothing failed, so the second part is empty here.
  return {std::move(valid), std::move(invalid)};
}

bool validate_tenant_query(const std::string& store_uuid, const std::string& table_name,
                           const std::string& label) {
  if (store_uuid.empty()) {
    // No record is involved, so the record and store fields stay null; the label goes into both
    // the message and operation.
    throw TenantViolationError("Query for " + table_name + " missing store_uuid during " + label, nullptr,
                               nullptr, nullptr, label);
  }
  return true;
}

bool validate_tenant_write(const Json& record, const std::string& store_uuid, const std::string& label) {
  return assert_tenant(record, store_uuid, "write (" + label + ")");
}

Json validate_tenant_push(const Json& records, const std::string& store_uuid) {
  // A batch with a failure has already raised, so first holds the full input; an empty array comes
  // back as an empty array.
  return validate_tenant_batch(records, store_uuid, "push").first;
}

Json validate_tenant_pull(const Json& records, const std::string& store_uuid) {
  return validate_tenant_batch(records, store_uuid, "pull").first;
}

void log_security_incident(const std::string& label, const std::vector<InvalidEntry>& invalid_entries,
                            const std::string& expected_store) {
  try {
    // ordered_json keeps the keys in the order they are set below, where plain json would sort
    // them by name.
    nlohmann::ordered_json violations = nlohmann::ordered_json::array();
    for (const InvalidEntry& entry : invalid_entries) {
      nlohmann::ordered_json v;
      // The entry also holds the full record, which stays out of the log.
      v["record_uuid"] = entry.record_uuid;
      v["actual_store"] = entry.actual_store;
      v["error"] = entry.error;
      violations.push_back(std::move(v));
    }
    nlohmann::ordered_json incident;
    incident["timestamp"] = utc_now_text();
    incident["operation"] = label;
    incident["expected_store"] = expected_store;
    incident["violations_count"] = invalid_entries.size();
    incident["violations"] = std::move(violations);
    guards_log()->critical(
        "TENANT ISOLATION VIOLATION: {} - {} records violate tenant boundaries. Expected store: {}. Details: "
        "{}",
        label, invalid_entries.size(), expected_store,
        incident.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  } catch (const std::exception& e) {
    // The refusal that follows must still happen; losing the line is the lesser harm.
    guards_log()->error("Could not write the tenant isolation incident for {}: {}", label, e.what());
  }
}

TenantContext get_tenant_context(const web::App* app) {
  TenantContext context;
  if (app == nullptr) return context;
  // A null setting becomes an absent value and anything else becomes text, so the number 42 reads
  // as "42". An empty text stays present, which is why configured tests for emptiness separately.
  auto read = [&](const char* name) -> std::optional<std::string> {
    const Json value = app->settings().get(name);
    if (value.is_null()) return std::nullopt;
    return text_of(value);
  };
  context.device_uuid = read("DEVICE_UUID");
  context.store_uuid = read("STORE_UUID");
  // Each presence test stands before its dereference, since reading an empty optional is
  // undefined. A device without a store, or the reverse, is not configured.
  context.configured = context.device_uuid && !context.device_uuid->empty() && context.store_uuid &&
                       !context.store_uuid->empty();
  return context;
}

bool validate_tenant_context(const web::App* app) {
  // A null app yields an unconfigured context, so it raises here as well.
  if (!get_tenant_context(app).configured) {
    throw TenantViolationError("Tenant context not configured - device/store not linked", nullptr, nullptr,
                               nullptr, "tenant_context_validation");
  }
  return true;
}

web::Handler require_tenant_context(web::Handler handler) {
  return [handler = std::move(handler)](web::Request& req) -> web::Response {
    // Looks at STORE_UUID alone, while validate_tenant_context also needs DEVICE_UUID. The read
    // sits inside the lambda, so a changed setting counts from the next request on.
    if (is_empty(req.app().settings().get("STORE_UUID"))) {
      web::app_logger()->critical("TENANT ISOLATION BREACH: No STORE_UUID in config!");
      throw TenantViolationError("Operation blocked: No tenant context established.");
    }
    return handler(req);
  };
}

std::pair<Json, std::string> batch_call_subject(const CallArguments& call) {
  // Starting from an empty array lets a call without records pass the array check in
  // validate_tenant_batch.
  Json records = Json::array();
  if (call.positional.is_array() && !call.positional.empty()) {
    records = call.positional[0];
  } else if (call.named.is_object() && call.named.contains("records")) {
    // The contains test above is needed: operator[] on a const object must not be given a missing
    // key.
    records = call.named["records"];
  }
  std::string store;
  // For the store the named argument wins, for the records the positional one: positional [[r1],
  // "s-2"] with named store_uuid "s-1" checks r1 against "s-1".
  const Json named_store = call.named.is_object() ? field_of(call.named, "store_uuid") : Json();
  if (!is_empty(named_store)) {
    store = text_of(named_store);
  } else if (call.positional.is_array() && call.positional.size() >= 2 && !is_empty(call.positional[1])) {
    store = text_of(call.positional[1]);
  }
  return {std::move(records), std::move(store)};
}

bool is_cross_tenant_record(const Json& record, const std::string& store_uuid) {
  // Absent and null both arrive as null and are not cross-tenant. Against "s-1", the stores "" and
  // "s-2" both are.
  const Json store = field_of(record, "store_uuid");
  return !store.is_null() && store != Json(store_uuid);
}

std::pair<Json, Json> filter_cross_tenant_records(const Json& records, const std::string& store_uuid) {
  require_array(records);
  Json kept = Json::array();
  Json filtered = Json::array();
  // With store "s-1", records of "s-1", "s-2" and no store split into two kept and one filtered.
  // An element that is not an object is kept.
  for (const Json& record : records) {
    (is_cross_tenant_record(record, store_uuid) ? filtered : kept).push_back(record);
  }
  return {std::move(kept), std::move(filtered)};
}

Json sanitize_record_for_tenant(const Json& record, const std::string& store_uuid) {
  if (!record.is_object()) {
    throw std::invalid_argument(std::string("record must be a JSON object, not ") + record.type_name());
  }
  Json copy = record;
  // Adds the key or overwrites the store already there, without comparing the two: a record of
  // "s-2" comes back as one of store_uuid.
  copy["store_uuid"] = store_uuid;
  return copy;
}

}  // namespace kov::sync
