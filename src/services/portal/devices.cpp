/*
 * Lists a store's tills and enrolment codes from the cloud tables, issues new codes, and revokes
 * or reassigns tills. The list reads three tables and joins branch names on in memory. A change to
 * a till takes its row as read before, alters a copy, writes the whole row back and only then
 * marks the till's token, so the registry is settled first. A refused request comes back as a
 * value, while a failed write of a row leaves as an exception.
 */
#include "services/portal/devices.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <vector>

#include "models/tenancy.h"
#include "services/portal/cloud.h"
#include "services/portal/rows.h"

namespace kov::services::portal {
namespace {

// Newest first by `column`; rows without a value come first, as the cloud's descending order puts them.
void newest_first(Json& rows, const std::string& column) {
  // The sort is stable, so rows with equal values keep the order they were read in, by
  // last_updated and uuid.
  std::vector<Json> list(rows.begin(), rows.end());
  std::stable_sort(list.begin(), list.end(), [&column](const Json& a, const Json& b) {
    // The column is looked for first because reading an absent key of a const Json is undefined.
    // Absent and null are then treated alike.
    const Json& x = a.contains(column) ? a[column] : Json(nullptr);
    const Json& y = b.contains(column) ? b[column] : Json(nullptr);
    // Two rows without a value compare as equal; answering true both ways round would break the
    // ordering the sort relies on.
    if (x.is_null() || y.is_null()) return x.is_null() && !y.is_null();
    const auto tx = x.is_string() ? tz::parse_iso(x.get<std::string>()) : std::nullopt;
    const auto ty = y.is_string() ? tz::parse_iso(y.get<std::string>()) : std::nullopt;
    // Stamps are compared as moments, not as text: 10:00+02:00 is 08:00 UTC and so older than
    // 09:00+00:00, though its text is the greater.
    if (tx && ty) return *tx > *ty;
    return text_of(x) > text_of(y);
  });
  rows = Json(list);
}

// The cloud holds a token of each till that registered with it: its row is marked with the owner's
// decision, so that a revoked till's token is refused at its next request whatever the registry says
// by then, and a till put back to work gets its token back. The registry row is the decision itself
// and is written first; a failed mark leaves it in force (the service checks the registry too).
std::optional<std::string> mark_token(cloud_client::SupabaseClient& client, const Json& device, bool revoked) {
  // The failure is returned as text because the registry row is already written by now; an
  // exception would make the whole change look undone. No value means the mark succeeded.
  try {
    client.rpc("set_device_token_revoked",
               {{"p_device_id", text_field(device, "uuid")}, {"p_revoked", revoked}});
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

}  // namespace

DeviceList device_list(cloud_client::SupabaseClient& client, const std::string& store_uuid, const std::string& now_iso) {
  // Conditions written as text need the value quoted by hand; the pairs given to select_rows take
  // it plain.
  const std::string quoted = cloud_client::postgrest_quote(store_uuid);
  DeviceList list;
  try {
    list.devices =
        read_all_ordered(client, "device_registry", "store_uuid.eq." + quoted + ",deleted.eq.false");
    newest_first(list.devices, "last_seen");
  } catch (const std::exception&) {
    list.devices = Json::array();
  }
  list.branches = select_rows(client, "branch", "*",
                              {{"store_uuid", store_uuid}, {"deleted", "false"}, {"is_active", "true"}});
  Json pending = Json::array();
  try {
    pending =
        read_all_ordered(client, "device_activation",
                         "store_uuid.eq." + quoted + ",is_used.eq.false,deleted.eq.false,expires_at.gt." +
                             cloud_client::postgrest_quote(now_iso));
    newest_first(pending, "created_at");
  } catch (const std::exception&) {
    pending = Json::array();
  }

  Json by_uuid = Json::object();
  // Only the active branches were read, so a till or code on an inactive or deleted branch finds
  // no match and gets no branch_name or branch_code.
  for (const Json& branch : list.branches) by_uuid[text_field(branch, "uuid")] = branch;
  const auto name_branch = [&by_uuid](Json& row) {
    // A missing key reads as null here, and a row without a branch text is left as it is.
    const Json branch_uuid = row.value("branch_uuid", Json(nullptr));
    if (!branch_uuid.is_string()) return;
    if (auto it = by_uuid.find(branch_uuid.get<std::string>()); it != by_uuid.end()) {
      row["branch_name"] = it->value("name", Json(nullptr));
      row["branch_code"] = it->value("code", Json(nullptr));
    }
  };
  for (Json& device : list.devices) {
    device.erase("device_key");  // the till's credential never reaches a page
    name_branch(device);
  }
  for (Json& code : pending) {
    // The cut to ten comes after sorting by created_at. The paged read runs by change stamp, so a
    // limit on the read itself would pick different codes.
    if (list.pending_codes.size() == 10) break;
    name_branch(code);
    list.pending_codes.push_back(code);
  }
  return list;
}

// Both refusals come before draw() and the write, so a refused request uses up no code and leaves
// no row.
Outcome<IssuedCode> issue_code(cloud_client::SupabaseClient& client, const Stamps& stamps, const NewCodeInput& input,
                               const CodeDraw& draw) {
  if (!input.lifetime_minutes) return refuse("Invalid lifetime.");
  // The store is part of the condition, so a branch of another store is refused just like an
  // unknown one. An empty branch uuid is refused without a read.
  const std::optional<Json> branch = input.branch_uuid.empty() ? std::nullopt
                                                               : first_row(client, "branch",
                                                                           {{"uuid", input.branch_uuid},
                                                                            {"store_uuid", input.store_uuid},
                                                                            {"deleted", "false"},
                                                                            {"is_active", "true"}});
  if (!branch) return refuse("Please select a valid active branch.");
  const EnrolmentCode code = draw();
  const std::string prefix = code.code.substr(0, 4);
  const tz::Timestamp base = stamps.now();
  const std::string created_at = stamps.now_iso();
  // The row carries the digest and the four-character prefix but not the code itself. The full
  // code leaves only in the returned message, so it cannot be read back from this row later.
  Json row = {{"uuid", stamps.new_uuid()},
              {"store_uuid", input.store_uuid},
              {"branch_uuid", input.branch_uuid},
              {"activation_code_hash", code.hash},
              {"activation_code_prefix", prefix},
              {"expires_at", tz::format_iso(base + std::chrono::minutes(*input.lifetime_minutes))},
              {"is_used", false},
              {"created_by_user_uuid", input.created_by},
              {"deleted", false},
              {"created_at", created_at},
              {"last_updated", created_at}};
  // Without a label the column is left out of the record, not written as an empty text.
  if (!input.label.empty()) row["device_label"] = input.label;
  upsert_row(client, "device_activation", row);
  const std::string branch_name = text_field(*branch, "name");
  return IssuedCode{
      {code.code, "Activation code " + prefix + "-XXXX-XXXX generated for branch '" + branch_name + "'"},
      branch_name,
      branch->value("name", Json(nullptr))};
}

// `device` is a copy, so the caller's row keeps its old values. Every column it holds is written
// back, so pass a freshly read row: an old one would undo changes made since.
TillChange revoke_till(cloud_client::SupabaseClient& client, const Stamps& stamps, Json device, const std::string& reason) {
  device["activation_status"] = models::text_of(models::Activation::revoked);
  device["is_active"] = false;
  device["revoked_at"] = stamps.now_iso();
  device["revoked_reason"] = reason;
  // If this write throws, the token is left untouched and the till keeps its former state in both
  // places.
  upsert_row(client, "device_registry", device);
  TillChange done;
  done.token_error = mark_token(client, device, true);
  const std::string name = text_field(device, "device_name");
  done.change = {"Device \"" + name + "\" revoked.", "Device '" + name + "' revoked: " + reason};
  return done;
}

Outcome<TillChange> reassign_till(cloud_client::SupabaseClient& client, const std::string& store_uuid, Json device,
                                  const std::string& branch_uuid) {
  // An undeleted branch is enough here, whereas issue_code also asks for is_active. The check
  // comes before the row is altered or written.
  const std::optional<Json> branch = store_branch(client, store_uuid, branch_uuid);
  if (!branch) return refuse("Invalid branch.");
  device["branch_uuid"] = branch_uuid;
  device["activation_status"] = models::text_of(models::Activation::active);
  device["is_active"] = true;
  // The nulls are written out so that the upsert clears the earlier revocation; leaving the keys
  // out would not overwrite the stored values.
  device["revoked_at"] = nullptr;
  device["revoked_reason"] = nullptr;
  upsert_row(client, "device_registry", device);
  TillChange done;
  done.token_error = mark_token(client, device, false);
  const std::string branch_name = text_field(*branch, "name");
  done.change = {"Device reassigned to " + branch_name + ".",
                 "Device '" + text_field(device, "device_name") + "' → branch '" + branch_name + "'"};
  return done;
}

}  // namespace kov::services::portal
