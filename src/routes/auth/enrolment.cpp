// Device enrolment (the activation page and its JSON endpoint), the first synchronisation's loading
// page, and deactivation.
#include <filesystem>

#include "cloud_client/refusals.h"
#include "models/registry.h"
#include "models/sync_record.h"
#include "platform/text/text.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "platform/web/http_error.h"
#include "platform/web/login.h"
#include "routes/auth/parts.h"
#include "routes/common/shown_text.h"
#include "services/auth/till.h"
#include "sync/engine/pull_progress.h"

namespace kov::routes::auth::parts {
namespace {

namespace till = services::auth;
using models::record_json;

std::shared_ptr<models::DeviceRegistry> this_device(Request& req) {
  return till::find_device(db_session(req), setting_text(req.app().settings(), "DEVICE_UUID"));
}

// What an activation that failed for another reason than the ones the cloud names says; the cloud's
// answer itself is for the log.
constexpr const char* ACTIVATION_NOT_DONE = "the activation could not be completed; please try again.";

std::string refusal_message(const std::exception& error) {
  // Each named failure returns its own sentence; kOther leaves the switch for the general one
  // below. refusal_answer sorts by the same kinds, so a new kind needs a case in both.
  switch (cloud_client::activation_failure(error)) {
    case cloud_client::ActivationFailure::kInvalidCode:
      return "Invalid, expired, or already-used activation code.";
    case cloud_client::ActivationFailure::kStoreOrBranchNotFound:
      return "Store or branch not found. Contact your store owner.";
    case cloud_client::ActivationFailure::kServiceUnavailable:
      return "Activation service unavailable. Check your internet and try again.";
    case cloud_client::ActivationFailure::kNoConnection:
      return "Connection timeout. Check your internet and try again.";
    case cloud_client::ActivationFailure::kOther:
      break;
  }
  return "Activation failed: " + common::shown_text(error, ACTIVATION_NOT_DONE);
}

Json activation_call(cloud_client::SupabaseClient& client, const std::string& code_hash,
                     const models::DeviceRegistry& device) {
  // The cloud gets the digest of the code, not the code itself. A missing name or identifier is
  // sent as an explicit null, so the call has the same four parameters for every device.
  return client.rpc(
      "activate_pos_device",
      {{"p_code_hash", code_hash},
       {"p_device_uuid", device.uuid},
       {"p_device_name", device.device_name ? Json(*device.device_name) : Json(nullptr)},
       {"p_stable_identifier", device.stable_identifier ? Json(*device.stable_identifier) : Json(nullptr)}});
}

Response process_activation(Request& req, const Options& options, const std::string& raw_code,
                            std::shared_ptr<models::DeviceRegistry> device) {
  const auto form_again = [] { return web::render("auth/activate.html"); };
  // The code is spent by the cloud call, so everything local that can refuse comes first.
  if (!device) {
    app_log()->error(
        "Critical: Device record missing during activation. App startup should have created it.");
    web::flash(req, "Device initialization failed. Please restart the application.", "danger");
    return form_again();
  }
  // The client is asked for before the code is hashed and sent, so a till without a connection
  // keeps its code unused.
  auto client = supabase(req, options);
  if (!client) {
    web::flash(req, "Internet connection is required to activate this device.", "danger");
    return form_again();
  }
  orm::Session& session = db_session(req);
  try {
    // hash_code reduces the text to upper-cased letters and digits first, so "ab12-cd" and "AB12
    // CD" give the same digest.
    const std::string code_hash = hash_code(raw_code);
    const std::string device_uuid = device->uuid;
    Json answer;
    // This inner try covers the cloud call alone, whose errors can be sorted into a message for
    // the user. What fails later, while the answer is read or stored, goes to the outer catch and
    // gets one general message.
    try {
      answer = activation_call(*client, code_hash, *device);
    } catch (const std::exception& e) {
      // Of the digest's 64 hex digits the log gets the first 16, enough to match an attempt with
      // the cloud's row.
      app_log()->error("activate_pos_device RPC failed: code_hash={}..., device_uuid={}, error={}",
                       code_hash.substr(0, 16), device_uuid, e.what());
      web::flash(req, refusal_message(e), "danger");
      return form_again();
    }
    const Json payload = activation_rpc_payload(answer);
    // Tested before read_enrolment and enrol_till, so an answer without a key changes neither the
    // local record nor the settings.
    if (!till::has_device_key(payload)) {
      app_log()->error("activate_pos_device response missing device_key: {}", payload.dump());
      web::flash(req, "Activation response missing device key. Please try again.", "danger");
      return form_again();
    }
    const till::Enrolment e = till::read_enrolment(payload);
    till::enrol_till(session, req.app().settings(), *device, e, till::EnrolmentForm::page);
    // Set only once enrol_till has returned: if it throws, the session does not claim a first pull
    // for a store the till was not enrolled into.
    req.session().set(FIRST_PULL_SESSION_KEY, e.store_uuid);
    web::flash(req,
               "Device activated for " + json_text(payload, "branch_name") + " \u2014 " +
                   json_text(payload, "store_name") + ". Pulling store data\u2026",
               "success");
    return redirect_to(req, "auth.initial_sync", {{"store_uuid", e.store_uuid}});
  } catch (const std::exception& e) {
    app_log()->error("Activation error: {}", e.what());
    web::flash(req, "An error occurred during activation. Please try again.", "danger");
    return form_again();
  }
}

Json check_device_reactivation_status(Request& req, const Options& options, const std::string& device_uuid) {
  auto client = supabase(req, options);
  // Null stands both for "no client" and for a look-up that found no row, so the caller tests for
  // an object and otherwise leaves the device as it is.
  return client ? till::reactivated_device_row(*client, device_uuid) : Json(nullptr);
}

Response json_error(const std::string& error, int status) {
  return web::jsonify({{"success", false}, {"error", error}}, status);
}

// The JSON endpoint's answer to the same failures.
Response refusal_answer(const std::exception& error) {
  // The message texts are shorter than the page's, and the status carries the kind: 401 for the
  // code, 404 for the store or branch, 503 for both connection kinds and 500 for the rest.
  switch (cloud_client::activation_failure(error)) {
    case cloud_client::ActivationFailure::kInvalidCode:
      return json_error("Invalid or expired code", 401);
    case cloud_client::ActivationFailure::kStoreOrBranchNotFound:
      return json_error("Store/branch not found", 404);
    case cloud_client::ActivationFailure::kServiceUnavailable:
      return json_error("RPC unavailable", 503);
    case cloud_client::ActivationFailure::kNoConnection:
      return json_error("Connection error", 503);
    case cloud_client::ActivationFailure::kOther:
      break;
  }
  return json_error("Activation error: " + common::shown_text(error, ACTIVATION_NOT_DONE), 500);
}

}  // namespace

Response activate(Request& req, const Options& options) {
  web::Settings& settings = req.app().settings();
  auto device = this_device(req);
  const auto revoked = req.args().get("revoked");
  // Any non-empty value counts, even revoked=0. It skips the branch for linked tills below, so a
  // till that still has a store can reach the form and enter a new code.
  const bool re_enrol = revoked && !revoked->empty();
  // A linked till leaves through this branch whatever the method: a POST is redirected to the
  // sign-in without its code being read, unless the URL carries revoked. An empty store_uuid
  // counts as not linked.
  if (device && device->store_uuid && !device->store_uuid->empty() && !re_enrol) {
    if (device->is_revoked()) {
      // A revoked device asks the cloud whether it has been allowed again. Without a row nothing
      // changes here, and the redirect below still goes to the sign-in page.
      Json row = check_device_reactivation_status(req, options, settings.get_string("DEVICE_UUID"));
      if (row.is_object()) {
        const std::string store = json_text(row, "store_uuid"), branch = json_text(row, "branch_uuid");
        till::reactivate(db_session(req), *device, store, branch);
        // The settings must follow the record, since the pages read the store from them. An empty
        // uuid in the row falls back on the device's own: a row with store "S2" and an empty
        // branch sets STORE_UUID to S2 and keeps the record's branch.
        settings.set("STORE_UUID", store.empty() ? Json(device->store_uuid.value_or("")) : Json(store));
        settings.set("BRANCH_UUID", branch.empty() ? Json(device->branch_uuid.value_or("")) : Json(branch));
        web::flash(req, "Device reactivated! Loading your store data\u2026", "success");
      }
    }
    return redirect_to(req, "auth.login");
  }
  // The template can tell an absent parameter (null) from an empty one (""), though both count as
  // not revoked above.
  const Json revoked_value = revoked ? Json(*revoked) : Json(nullptr);
  if (req.method() == "POST") {
    // Trimming comes before the empty test, so a code of blanks alone is refused here and no cloud
    // call is made.
    const std::string code = text::trimmed(req.form().get("activation_code", ""));
    if (code.empty()) {
      web::flash(req, "Please enter your activation code.", "danger");
      return web::render("auth/activate.html", {{"revoked", revoked_value}});
    }
    return process_activation(req, options, code, device);
  }
  return web::render("auth/activate.html", {{"revoked", revoked_value}});
}

Response api_activate(Request& req, const Options& options) {
  // The checks run from the request to the till to the connection, and all of them come before the
  // cloud call that spends the code.
  if (!req.is_json()) return json_error("The request must be sent as JSON.", 415);
  std::optional<Json> sent = req.json_silent();
  if (!sent) return json_error("The request body must be a JSON object.", 400);
  Json body = std::move(*sent);
  // Null, false, 0, "", [] and {} are all taken as an empty object, so they are answered with
  // "activation_code required". A body with content of another type, such as [1] or 5, gets the
  // "must be a JSON object" answer instead.
  if (body.is_null() || body == false || body == 0 || (body.is_string() && body.get<std::string>().empty()) ||
      ((body.is_object() || body.is_array()) && body.empty()))
    body = Json::object();
  if (!body.is_object()) return json_error("The request body must be a JSON object.", 400);
  const std::string code = text::trimmed(json_text(body, "activation_code"));
  if (code.empty()) return json_error("activation_code required", 400);

  web::Settings& settings = req.app().settings();
  orm::Session& session = db_session(req);
  auto device = this_device(req);
  // Only an enrolled till whose device is not revoked is turned away. A revoked one goes on and is
  // enrolled with the new code; unlike the page, this endpoint does not look for a reactivation
  // first.
  if (device_mode(settings) && device) {
    if (!device->is_revoked()) return json_error("Device already activated", 409);
  }
  if (!device) {
    app_log()->error("api_activate: no device record for this till");
    return json_error("Device initialization failed", 500);
  }
  auto client = supabase(req, options);
  if (!client) return json_error("No internet", 503);
  try {
    const std::string code_hash = hash_code(code);
    Json answer;
    try {
      answer = activation_call(*client, code_hash, *device);
    } catch (const std::exception& e) {
      app_log()->error("api activate_pos_device RPC failed: code_hash={}..., device_uuid={}, error={}",
                       code_hash.substr(0, 16), device->uuid, e.what());
      // The cloud's refusal keeps its own status; errors outside this inner try all become the
      // plain 500 below, with the details in the log only.
      return refusal_answer(e);
    }
    const Json payload = activation_rpc_payload(answer);
    if (!till::has_device_key(payload)) {
      app_log()->error("api activate_pos_device response missing device_key: {}", payload.dump());
      return json_error("Missing device key in response", 500);
    }
    const till::Enrolment e = till::read_enrolment(payload);
    till::enrol_till(session, settings, *device, e, till::EnrolmentForm::api);
    // The client that enrolled the till may call the initial-sync endpoint next, signed in or not.
    req.session().set(FIRST_PULL_SESSION_KEY, e.store_uuid);
    return web::jsonify({{"success", true},
                         {"store_uuid", e.store_uuid},
                         {"branch_uuid", e.branch_uuid},
                         {"device_key", e.device_key},
                         {"store_name", json_text(payload, "store_name")},
                         {"branch_name", json_text(payload, "branch_name")}});
  } catch (const std::exception& e) {
    app_log()->error("api_activate: {}", e.what());
    return json_error("Internal error", 500);
  }
}

// The loading page and its figures are of the store this till was enrolled into, the one its first
// pull brings: any other store's key is answered as one the till does not hold.
static bool is_till_store(Request& req, const std::string& store_uuid) {
  // With STORE_UUID unset this is true for an empty uuid, so callers must refuse an empty one
  // first, as initial_sync and api_initial_sync do.
  return setting_text(req.app().settings(), "STORE_UUID").value_or("") == store_uuid;
}

Response initial_sync(Request& req) {
  const std::string store_uuid = req.args().get("store_uuid", "");
  if (store_uuid.empty()) return redirect_to(req, "auth.activate");
  // Another store's uuid and a store not pulled yet both give a null store; the page is rendered
  // all the same, with the uuid that was asked for.
  auto store = is_till_store(req, store_uuid) ? till::find_store(db_session(req), store_uuid) : nullptr;
  return web::render("auth/initial_sync.html",
                     {{"store", store ? record_json(*store) : Json(nullptr)}, {"store_uuid", store_uuid}});
}

Response api_initial_sync(Request& req, const Options& options) {
  // A missing or unreadable body names no store: the same refusal as a body without one.
  Json body = req.json_silent().value_or(Json::object());
  if (body.is_null() || body == false || (body.is_object() && body.empty())) body = Json::object();
  // A body that is not an object, such as a list or a number, names no store either and ends in
  // the same 400.
  const std::string store_uuid = body.is_object() ? json_text(body, "store_uuid") : "";
  if (store_uuid.empty()) return json_error("store_uuid required", 400);
  // Built before the try because the success and the failure answer both carry it.
  const std::string login_url = url_or_root(req, "auth.login");
  try {
    // run_sync swallows exceptions, so a failed pull is not an error here: the answer is success
    // true with synced false. The session key then stays, and the loading page can still be opened
    // for another attempt.
    const std::optional<bool> synced = run_sync(req, options);
    // Once a pull has run, the loading page is the signed-in users' again.
    if (synced.value_or(false)) req.session().erase(FIRST_PULL_SESSION_KEY);
    // Another store's uuid gets zero counts, just like a store without rows. For the till's own
    // store, 120 products and 3 users give total_records 123.
    const till::StoreCounts counts = is_till_store(req, store_uuid)
                                         ? till::store_counts(db_session(req), store_uuid)
                                         : till::StoreCounts{};
    return web::jsonify({{"success", true},
                         {"synced", synced.value_or(false)},
                         {"stats", {{"products", counts.products}, {"users", counts.users}}},
                         {"total_records", counts.products + counts.users},
                         {"redirect", login_url}});
  } catch (const std::exception& e) {
    app_log()->error("api_initial_sync: {}", e.what());
    return web::jsonify(
        {{"success", false},
         {"error", common::shown_text(e, "The store's data could not be brought from the cloud.")},
         {"redirect", login_url}},
        500);
  }
}

// How far the pull that api_initial_sync runs has come, polled by the loading page while it waits for
// that request: tables read of the tables to read and rows so far. Only the asked store's figures.
Response api_initial_sync_progress(Request& req) {
  const std::string store_uuid = req.args().get("store_uuid", "");
  if (store_uuid.empty()) return json_error("store_uuid required", 400);
  return web::jsonify(sync::engine::pull_progress().to_json(store_uuid));
}

Response deactivate_device(Request& req, const Options& options) {
  // The whole user record is needed, not just a session, because till::deactivate takes it;
  // without one the request is refused before anything is touched.
  auto user = signed_in(req);
  if (!user) {
    web::flash(req, "Only store owners can deactivate this device.", "danger");
    return redirect_to(req, "portal.settings");
  }
  try {
    till::Deactivation request;
    request.password = req.form().get("password", "");
    request.confirm_text = req.form().get("confirm_text", "");
    request.own_device_uuid = setting_text(req.app().settings(), "DEVICE_UUID").value_or("");
    request.tables = options->tables ? options->tables() : models::all_tables();
    // The sign-out is handed over as a callback, so a refused request does not sign the user out
    // from here. It holds req by reference and must not be kept beyond this call.
    request.on_wipe = [&req] { web::logout_user(req); };
    auto done = till::deactivate(db_session(req), *user, request);
    // A refusal returns before the settings are changed, so the till stays enrolled. Input the
    // user can correct shows as a warning, every other refusal as an error.
    if (!done) {
      const bool unconfirmed = done.refusal().kind == services::RefusalKind::invalid;
      web::flash(req, done.refusal().message, unconfirmed ? "warning" : "danger");
      return redirect_to(req, "portal.settings");
    }
    web::Settings& settings = req.app().settings();
    // Cleared only after the wipe has succeeded; a throw from till::deactivate skips this and
    // leaves the enrolment settings in place. As nulls they read as unset through setting_text.
    settings.update({{"STORE_UUID", nullptr},
                     {"DEVICE_UUID", nullptr},
                     {"BRANCH_UUID", nullptr},
                     {"DEVICE_KEY", nullptr},
                     {"DEVICE_TOKEN", nullptr}});
    // Enrolment needs the till's own device record, which went with the tables. It is made once the
    // settings name no store, so that nothing of the old enrolment is stamped on it.
    if (options->own_device) {
      // This try is separate because the tables are already wiped: a failure here must not be
      // reported as a failed deactivation. DEVICE_UUID then stays null, as it does when the
      // callback gives no uuid.
      try {
        if (auto own = options->own_device(req.app())) settings.set("DEVICE_UUID", *own);
      } catch (const std::exception& e) {
        app_log()->warn("Deactivation: the device record could not be made again until a restart: {}",
                        e.what());
      }
    }
    if (options->state_file) {
      // With an error_code, remove does not throw for a file it cannot delete, and a file that is
      // not there is no error at all. The result is ignored, so the deactivation still counts as
      // done.
      std::error_code ec;
      std::filesystem::remove(options->state_file(req.app()), ec);
    }
    web::flash(req, "Device deactivated and local data wiped. You can now re-activate.", "success");
    return redirect_to(req, "auth.landing");
  } catch (const std::exception& e) {
    app_log()->error("Deactivation failed: {}", e.what());
    web::flash(req,
               std::string("An error occurred during deactivation: ") +
                   common::shown_text(e, "the device could not be deactivated."),
               "danger");
    return redirect_to(req, "portal.settings");
  }
}

}  // namespace kov::routes::auth::parts
