/*
 * Creates, edits and summarises an owner's stores through a series of separate cloud writes. No
 * transaction spans these writes, so create_store tracks how far it got and marks the store
 * deleted when its first branch fails. Both settings pages feed their forms through
 * apply_settings_form, which drops a bad colour or logo but keeps the rest, and they report this
 * as `accepted`. Blank optional texts become null before they are stored.
 */
#include "services/portal/stores.h"

#include <array>
#include <cctype>
#include <exception>
#include <regex>

#include "cloud_client/refusals.h"
#include "platform/text/text.h"
#include "services/portal/cloud.h"
#include "services/portal/owner_context.h"
#include "services/portal/rows.h"

namespace kov::services::portal {
namespace {

// The settings fields both pages write, in order; the logo is handled apart from them.
constexpr std::array<const char*, 6> SETTINGS_FIELDS = {"business_name",    "business_phone",
                                                        "business_address", "receipt_header",
                                                        "receipt_footer",   "nav_bar_color"};

Json null_if_empty(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

// Accepts "#abc" and "#a1b2c3" but not "#abcd" or "red". The empty text passes too, so that an
// owner can clear the colour.
bool acceptable_colour(const std::string& value) {
  static const std::regex colour("^#([0-9a-fA-F]{3}|[0-9a-fA-F]{6})$");
  return value.empty() || std::regex_match(value, colour);
}
// Only base64 data of four image types passes, and the whole text must match, so nothing can
// follow the data. SVG is not among them, as it can carry script. Whitespace inside the data is
// allowed.
bool acceptable_logo(const std::string& value) {
  static const std::regex logo("^data:image/(png|jpeg|gif|webp);base64,[A-Za-z0-9+/=\\s]+$");
  return std::regex_match(value, logo);
}

}  // namespace

Json store_summaries(cloud_client::SupabaseClient& client, const Json& owned) {
  Json out = Json::array();
  for (const Json& store : owned) {
    long long branches = 0, devices = 0;
    // The try sits inside the loop, so a failed read costs only this store its counts and the
    // others are still read.
    try {
      const std::string uuid = text_field(store, "uuid");
      const Json branch_rows =
          select_rows(client, "branch", "uuid", {{"store_uuid", uuid}, {"deleted", "false"}});
      branches = static_cast<long long>(branch_rows.size());
      devices = active_till_count(client, uuid);
    } catch (const std::exception&) {
      // Both are reset because the branch count may already be set when the till count fails; a
      // store shows both numbers or two zeros.
      branches = devices = 0;
    }
    out.push_back({{"store", store}, {"branches", branches}, {"devices", devices}});
  }
  return out;
}

// Changes `row` in memory only; the caller writes it. A refused value does not stop the other
// fields from being applied, so the row is worth saving even when the answer is false.
bool apply_settings_form(const FormField& form, Json& row, bool only_known) {
  bool accepted = true;
  for (const char* field : SETTINGS_FIELDS) {
    const std::optional<std::string> posted = form(field);
    // A field that was not posted keeps its stored value, while one posted blank is stored as null
    // further down.
    if (!posted || (only_known && !row.contains(field))) continue;
    const std::string value = text::trimmed(*posted);
    // Skipping the assignment is what keeps the stored colour.
    if (std::string(field) == "nav_bar_color" && !acceptable_colour(value)) {
      accepted = false;
      continue;
    }
    row[field] = null_if_empty(value);
  }
  // An empty or missing logo means no change, so this form cannot clear a stored logo.
  const std::string logo = form("logo_data").value_or("");
  if (!logo.empty() && (!only_known || row.contains("logo_data"))) {
    if (acceptable_logo(logo)) {
      row["logo_data"] = logo;
    } else {
      accepted = false;
    }
  }
  return accepted;
}

// Works in the order owner, store, `store_made`, settings, branch. Failures of the registration
// and the settings are noted and passed over; a failure of the store or branch write ends in a
// refusal. Exactly one of `created` and `refused` is set in the result.
CreateStoreOutcome create_store(cloud_client::SupabaseClient& client, const Stamps& stamps, const StoreOwner& owner,
                                const NewStore& form,
                                const std::function<void(const std::string&)>& store_made) {
  const std::string name = text::trimmed(form.name);
  const Json location = null_if_empty(text::trimmed(form.location));
  const Json phone = null_if_empty(text::trimmed(form.phone));
  const std::string branch_name = text::trimmed(form.branch_name.empty() ? "Main Branch" : form.branch_name);
  // Upper-cased and cut to at most six bytes: "downtown" becomes "DOWNTO", and an empty field
  // gives "MAIN".
  const std::string code =
      text::upper(text::trimmed(form.branch_code.empty() ? "MAIN" : form.branch_code)).substr(0, 6);
  CreateStoreOutcome outcome;
  if (name.empty()) {
    outcome.refused = StoreRefused{"Business name is required.", std::nullopt, std::nullopt, std::nullopt};
    return outcome;
  }

  // Filled along the way and declared outside the try, so the handler can still read the settings
  // error noted before the branch failed.
  StoreCreated made;
  // Tells the handler which write failed; it decides both the take-back and the wording for a
  // duplicate.
  std::string step = "store";
  std::string store_uuid;
  try {
    // An inner try of its own, so that a failed registration does not skip the store write.
    try {
      client.rpc("register_owner", {{"p_user_uuid", owner.uuid},
                                    {"p_username", owner.username},
                                    {"p_name", owner.name},
                                    {"p_email", owner.email},
                                    {"p_password_hash", owner.password_hash}});
    } catch (const std::exception& e) {
      // An owner already registered answers that the name is taken: that is no failure.
      if (cloud_client::owner_registration_failure(e) != cloud_client::OwnerRegistrationFailure::kAlreadyRegistered)
        made.registration_error = e.what();
    }

    // Chosen here and not by the cloud, so the settings, the branch and the take-back can all name
    // the store.
    store_uuid = stamps.new_uuid();
    upsert_row(client, "store",
               {{"uuid", store_uuid}, {"name", name}, {"location", location}, {"owner_id", owner.uuid}});
    // Runs after the store exists and before its settings and branch are written; an empty
    // function is skipped.
    if (store_made) store_made(store_uuid);

    try {
      upsert_row(client, "settings",
                 {{"store_uuid", store_uuid},
                  {"business_name", name},
                  {"business_address", location},
                  {"business_phone", phone},
                  {"setup_completed", true}});
    } catch (const std::exception& e) {
      // The store can live without this row for now: save_store_settings makes one when it finds
      // none.
      made.settings_error = e.what();
    }

    // From here on the store exists in the cloud, so a failure must take it back.
    step = "branch";
    upsert_row(client, "branch",
               {{"uuid", stamps.new_uuid()},
                {"store_uuid", store_uuid},
                {"name", branch_name},
                {"code", code},
                {"address", location},
                {"is_default", true},
                {"is_active", true}});
  } catch (const std::exception& e) {
    StoreRefused refused;
    refused.settings_error = made.settings_error;
    if (step == "branch") {
      // A store without its first branch cannot enrol a till: it is taken back (marked deleted, as
      // every removal in the cloud is).
      try {
        // Has its own try so that a failed take-back is recorded beside the original error, which
        // is still the one classified below.
        upsert_row(client, "store", {{"uuid", store_uuid}, {"deleted", true}});
      } catch (const std::exception& undo) {
        refused.undo_error = undo.what();
      }
    }
    // Only the unclassified case keeps the raw error text for the log; the other two have a
    // message that already names the cause.
    switch (cloud_client::store_write_failure(e)) {
      case cloud_client::StoreWriteFailure::kDuplicate:
        refused.message = step == "branch" ? "A branch with this code already exists."
                                           : "A store with this name already exists.";
        break;
      case cloud_client::StoreWriteFailure::kOwnerNotFound:
        refused.message = "Owner account not found. Please log in again.";
        break;
      case cloud_client::StoreWriteFailure::kOther:
        refused.failure_detail = e.what();
        refused.message = "Error creating store. Please try again.";
        break;
    }
    outcome.refused = std::move(refused);
    return outcome;
  }
  made.store_uuid = store_uuid;
  made.name = name;
  made.branch_name = branch_name;
  made.message = "Store \"" + name + "\" created with branch \"" + branch_name + "\".";
  made.event = "Store '" + name + "' + branch '" + branch_name + "' created";
  outcome.created = std::move(made);
  return outcome;
}

// `store` and `settings` are the caller's own copies of the rows, edited here and written back
// whole. The name is checked first, so a blank one leaves both rows unwritten.
Outcome<StoreEdited> edit_store(cloud_client::SupabaseClient& client, Json store, std::optional<Json> settings,
                                const std::string& typed_name, const std::string& location,
                                const FormField& form) {
  const std::string name = text::trimmed(typed_name);
  if (name.empty()) return refuse("Store name is required.");
  store["name"] = name;
  store["location"] = null_if_empty(text::trimmed(location));
  upsert_row(client, "store", store);
  StoreEdited edited{{"Store updated.", "Store '" + name + "' updated"}, true};
  // Without a settings row the form is ignored and `accepted` stays true; this path does not
  // create one.
  if (settings) {
    edited.accepted = apply_settings_form(form, *settings, true);
    // Written even when a colour or logo was refused, since the other fields were applied.
    upsert_row(client, "settings", *settings);
  }
  return edited;
}

// No answer at all gives the unreachable sentence; every other kind of failure gives the refused
// one.
const char* settings_unavailable(const cloud_client::CloudError& error) {
  return error.kind() == cloud_client::CloudFailureKind::kNoAnswer ? SETTINGS_CLOUD_UNREACHABLE : SETTINGS_CLOUD_REFUSED;
}

// Writes the store first and its settings second, so an error in the second write leaves the new
// name and location in place.
StoreEdited save_store_settings(cloud_client::SupabaseClient& client, const Stamps& stamps, const Json& store, Json cfg,
                                const std::optional<std::string>& posted_name, const std::string& location,
                                const FormField& form) {
  const std::string uuid = text_field(store, "uuid");
  const std::string name = text::trimmed(posted_name ? *posted_name
                                                     : (store.contains("name") && store["name"].is_string()
                                                            ? store["name"].get<std::string>()
                                                            : std::string()));
  // Sends just the named columns, unlike edit_store, which writes back the full row.
  upsert_row(client, "store",
             {{"uuid", uuid}, {"name", name}, {"location", null_if_empty(text::trimmed(location))}});
  // A store made through a till's registration may have no settings row yet: it is made here, so that
  // what the owner typed is checked and kept like for any other store, never dropped unsaid.
  if (cfg.empty()) cfg = {{"uuid", stamps.new_uuid()}, {"store_uuid", uuid}};
  // Must be false here: a row made just above holds only its two uuids, and with true every posted
  // field would be skipped as unknown.
  const bool accepted = apply_settings_form(form, cfg, false);
  upsert_row(client, "settings", cfg);
  return {{"Settings saved.", "Store settings updated"}, accepted};
}

}  // namespace kov::services::portal
