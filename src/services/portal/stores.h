// The owner's stores in the cloud: the store list with branch and till counts, creating a store with
// its settings and first branch, editing a store, and the active store's settings with the colour and
// logo every till shows (only a colour or an image is kept, never markup or a script address).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "cloud_client/supabase_client.h"
#include "services/outcome.h"
#include "services/portal/branches.h"
#include "services/portal/stamps.h"

namespace kov::services::portal {

using Json = nlohmann::json;

inline constexpr const char* INVALID_COLOUR_OR_LOGO = "Invalid colour or logo.";

// What the settings page says when the cloud does not give the store's settings: this till's own copy
// is shown instead, and nothing can be saved until the cloud answers.
inline constexpr const char* SETTINGS_CLOUD_UNREACHABLE =
    "The cloud cannot be reached, so these are this till's own receipt settings, shown read-only. "
    "Receipt settings can be saved once the cloud answers again.";
inline constexpr const char* SETTINGS_CLOUD_REFUSED =
    "The cloud refused to give this store's settings, so these are this till's own receipt settings, "
    "shown read-only. Receipt settings can be saved once the cloud answers.";
// The sentence for a failed read of the settings: unreachable, or refused (any answer that is not the
// settings).
const char* settings_unavailable(const cloud_client::CloudError& error);

// A posted form field by name; none when it was not posted.
using FormField = std::function<std::optional<std::string>(const std::string&)>;

// Each owned store with its live branch count and its active till count (a till registered by the
// portal itself is no till); a store whose counts cannot be read shows zeros.
Json store_summaries(cloud_client::SupabaseClient& client, const Json& owned_stores);

// Writes the posted settings fields (business name, phone, address, receipt header and footer, bar
// colour, logo) onto the settings row. `only_known`: a field the row has no column for is not written.
// Answers false when the colour or the logo was refused; the stored value then stays.
bool apply_settings_form(const FormField& form, Json& settings, bool only_known);

// Who creates a store: the signed-in owner as the cloud's registration function takes it.
struct StoreOwner {
  std::string uuid, username, name, email, password_hash;
};
struct NewStore {
  std::string name, location, phone, branch_name, branch_code;  // as typed
};
struct StoreCreated {
  std::string store_uuid, name, branch_name;
  std::string message, event;
  // What went wrong on the way without stopping it, for the log: the owner's registration (other than
  // a taken name) and the settings row (then `settings_failed` asks the owner to set them).
  std::optional<std::string> registration_error, settings_error;
};
// Registers the owner, writes the store, calls `store_made` with the new uuid (the portal fetches the
// store's key there), writes its settings and its first branch. A store whose branch cannot be written
// is taken back (marked deleted). Refusals: a blank name ("Business name is required."), a duplicate
// store or branch, an owner the cloud does not know, any other failure ("Error creating store. Please
// try again."); `failure_detail` then holds what to log (and `undo_error` a failed take-back).
struct StoreRefused {
  std::string message;
  std::optional<std::string> failure_detail, undo_error, settings_error;
};
struct CreateStoreOutcome {
  std::optional<StoreCreated> created;
  std::optional<StoreRefused> refused;
};
CreateStoreOutcome create_store(cloud_client::SupabaseClient& client, const Stamps& stamps, const StoreOwner& owner,
                                const NewStore& form,
                                const std::function<void(const std::string&)>& store_made);

// Renames the store (a live store of the owner, as read) and sets its location, then writes the
// posted settings onto its settings row when it has one. Refuses a blank name ("Store name is
// required."). `accepted` false: the colour or the logo was refused. A failed write reaches the caller.
struct StoreEdited {
  Change change;
  bool accepted = true;
};
Outcome<StoreEdited> edit_store(cloud_client::SupabaseClient& client, Json store, std::optional<Json> settings,
                                const std::string& name, const std::string& location, const FormField& form);

// The active store's settings page: the store's name (the posted one, else the stored one) and
// location, then its settings row, made when the store has none yet, so that what the owner typed is
// checked and kept like for any other store. A failed write reaches the caller.
StoreEdited save_store_settings(cloud_client::SupabaseClient& client, const Stamps& stamps, const Json& store,
                                Json settings, const std::optional<std::string>& posted_name,
                                const std::string& location, const FormField& form);

}  // namespace kov::services::portal
