#include "services/portal/branches.h"

#include "platform/text/text.h"
#include "services/portal/cloud.h"
#include "services/portal/owner_context.h"
#include "services/portal/rows.h"

namespace kov::services::portal {

Json branch_summaries(cloud_client::SupabaseClient& client, const std::string& store_uuid) {
  Json enriched = Json::array();
  for (const Json& branch :
       select_rows(client, "branch", "*", {{"store_uuid", store_uuid}, {"deleted", "false"}})) {
    const std::string branch_uuid = text_field(branch, "uuid");
    const long long tills = active_till_count(client, branch_uuid, "branch_uuid");
    const Json sales =
        select_rows(client, "sale", "uuid", {{"branch_uuid", branch_uuid}, {"deleted", "false"}});
    enriched.push_back({{"branch", branch}, {"devices", tills}, {"sales", sales.size()}});
  }
  return enriched;
}

Outcome<Change> create_branch(cloud_client::SupabaseClient& client, const Stamps& stamps, const std::string& store_uuid,
                              const std::string& typed_name, const std::string& code,
                              const std::string& typed_address) {
  const std::string name = text::trimmed(typed_name);
  const std::string address = text::trimmed(typed_address);
  if (name.empty() || code.empty()) return refuse("Branch name is required.");
  if (!select_rows(client, "branch", "uuid",
                   {{"store_uuid", store_uuid}, {"code", code}, {"deleted", "false"}})
           .empty())
    return refuse(RefusalKind::conflict, "Code \"" + code + "\" already used in this store.");
  const std::string now = stamps.now_iso();
  upsert_row(client, "branch",
             {{"uuid", stamps.new_uuid()},
              {"store_uuid", store_uuid},
              {"device_uuid", nullptr},
              {"name", name},
              {"code", code},
              {"address", address.empty() ? Json(nullptr) : Json(address)},
              {"is_default", false},
              {"is_active", false},
              {"deleted", false},
              {"created_at", now},
              {"last_updated", now}});
  return Change{"Branch \"" + name + "\" created.", "Branch '" + name + "' (" + code + ") created"};
}

Outcome<Change> edit_branch(cloud_client::SupabaseClient& client, Json branch, const std::string& typed_name,
                            const std::string& typed_address) {
  const std::string name = text::trimmed(typed_name);
  if (name.empty()) return refuse("Branch name is required.");
  const std::string address = text::trimmed(typed_address);
  branch["name"] = name;
  branch["address"] = address.empty() ? Json(nullptr) : Json(address);
  upsert_row(client, "branch", branch);
  return Change{"Branch updated.", "Branch '" + name + "' updated"};
}

Outcome<Change> toggle_branch(cloud_client::SupabaseClient& client, Json branch) {
  if (flag_true(branch.value("is_default", Json(false))))
    return refuse(RefusalKind::conflict, "Cannot deactivate the default branch.");
  const bool now_active = !flag_true(branch.value("is_active", Json(nullptr)));
  branch["is_active"] = now_active;
  upsert_row(client, "branch", branch);
  const std::string word = now_active ? "activated" : "deactivated";
  return Change{"Branch " + word + ".", "Branch '" + text_field(branch, "name") + "' " + word};
}

}  // namespace kov::services::portal
