// The owner portal end to end: one program started as the cloud service (APP_ENV "render") serves the
// portal, another as a till, both against one cloud stand-in. The owner registers on the portal,
// creates a store and a branch and makes an enrolment code; the till enrols with it from its own page
// and syncs; the owner sees the till and revokes it; at its next sync the till learns it was revoked,
// its requests are refused as revoked and its sync stops; the owner re-enables it and it syncs again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "cloud/cloud_env.h"
#include "sync_proof/support.h"

namespace kov::sync_proof {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 30s;

std::string first_match(const std::string& text, const std::string& pattern) {
  std::smatch m;
  const std::regex re(pattern);
  return std::regex_search(text, m, re) ? m[1].str() : std::string();
}

// The successful cycles a till has recorded (its latest ten).
int successful_cycles(TillUser& till) {
  int n = 0;
  for (const Json& cycle : till.sync_state().value("cycles", Json::array()))
    n += cycle.value("status", "") == "success" ? 1 : 0;
  return n;
}
std::string newest_cycle(TillUser& till) {
  const Json cycles = till.sync_state().value("cycles", Json::array());
  return cycles.empty() ? std::string() : cycles[0].value("start_time", "") + cycles[0].value("status", "");
}

class PortalProof : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& env = cloud::testing::cloud_env();
    cloud_ = std::make_unique<Cloud>(env.url, env.anon_key, env.service_key, env.control_url);
    run_ = std::filesystem::current_path() / "portal-proof-run";
    std::filesystem::remove_all(run_);
    const std::map<std::string, std::string> common = {{"SUPABASE_URL", env.url},
                                                       {"SUPABASE_ANON_KEY", env.anon_key},
                                                       {"SYNC_TICK_INTERVAL_SECONDS", "1"},
                                                       {"KOVRINDA_NO_BROWSER", "1"}};
    std::map<std::string, std::string> portal_env = common;
    portal_env["APP_ENV"] = "render";
    portal_env["SUPABASE_SERVICE_ROLE_KEY"] = env.service_key;
    portal_ = std::make_unique<TillProcess>("portal", KOV_PROOF_TILL, run_ / "portal", portal_env);
    till_ = std::make_unique<TillProcess>("till", KOV_PROOF_TILL, run_ / "till", common);
  }
  void TearDown() override {
    if (HasFailure())
      std::cerr << portal_->log_tail(60) << till_->log_tail(60) << "(logs in " << run_ << ")\n";
  }

  // A portal form post that must answer with a redirect; the page it leads to, with its flashes.
  Page portal_post(WebUser& owner, const std::string& path,
                   const std::vector<std::pair<std::string, std::string>>& fields) {
    const Page page = owner.post_form(path, fields);
    EXPECT_EQ(page.status, 302) << path << ": " << page.body.substr(0, 400);
    return owner.follow(page);
  }

  std::unique_ptr<Cloud> cloud_;
  std::filesystem::path run_;
  std::unique_ptr<TillProcess> portal_, till_;
};

TEST_F(PortalProof, TheOwnerEnrolsARevokesItAndReEnablesIt) {
  portal_->start();
  till_->start();
  WebUser owner(portal_->url());
  ASSERT_EQ(owner.post_json("/api/device/register", Json::object()).status, 400)
      << "the portal process is the cloud service, with the cloud service's own endpoints";
  const std::string username =
      "proof_" + std::to_string(std::chrono::system_clock::now().time_since_epoch().count() % 100000000);

  // Registration on the portal, then a second store with its first branch.
  Page page = owner.post_form("/auth/register", {{"name", "Proof Owner"},
                                                 {"username", username},
                                                 {"email", ""},
                                                 {"password", "proof-pass-1"},
                                                 {"confirm_password", "proof-pass-1"},
                                                 {"business_name", "First Shop"},
                                                 {"branch_name", "Main"},
                                                 {"branch_code", "MAIN"}});
  ASSERT_EQ(page.status, 302) << page.body.substr(0, 400);
  EXPECT_EQ(owner.get("/portal/api/sync").status, 405) << "a POST-only page refuses a GET";
  page = portal_post(owner, "/portal/stores/new",
                     {{"store_name", "Proof Shop"}, {"branch_name", "High Street"}, {"branch_code", "HS"}});
  ASSERT_TRUE(page.contains("Proof Shop")) << "the new store is the active one";
  page = portal_post(owner, "/portal/branches/new", {{"name", "Market Stall"}, {"code", "MKT"}});
  ASSERT_TRUE(page.contains("Market Stall"));

  const Json user = cloud_->select("user", "username=eq." + username);
  ASSERT_EQ(user.size(), 1u);
  const Json stores =
      cloud_->select("store", "owner_id=eq." + user[0]["uuid"].get<std::string>() + "&name=eq.Proof%20Shop");
  ASSERT_EQ(stores.size(), 1u);
  const std::string store = stores[0]["uuid"];
  const Json branches = cloud_->select("branch", "store_uuid=eq." + store + "&code=eq.HS");
  ASSERT_EQ(branches.size(), 1u);
  const std::string branch = branches[0]["uuid"];

  // The enrolment code, shown on the devices page.
  page =
      portal_post(owner, "/portal/devices/generate_code", {{"branch_uuid", branch}, {"expires_mins", "30"}});
  const std::string code = first_match(page.body, "data-testid=\"last-code-value\">([A-Z2-9-]{14})<");
  ASSERT_EQ(code.size(), 14u) << page.body.substr(0, 2000);

  // The till enrols from its own page and syncs.
  TillUser till(till_->url());
  till.enrol(code);
  ASSERT_TRUE(wait_until([&] { return successful_cycles(till) > 0; }, kWait)) << "the enrolled till syncs";
  const Json devices = cloud_->select("device_registry", "store_uuid=eq." + store);
  ASSERT_EQ(devices.size(), 1u);
  const std::string device = devices[0]["uuid"];
  page = owner.get("/portal/devices");
  ASSERT_TRUE(page.contains("data-device=\"" + device + "\"")) << "the owner sees the till";

  // Revoked: the till learns it at its next sync, its pages are refused as revoked, its sync stops.
  page = portal_post(owner, "/portal/devices/" + device + "/revoke", {{"reason", "Stolen"}});
  ASSERT_TRUE(page.contains("revoked"));
  ASSERT_TRUE(wait_until(
      [&] {
        const Page p = till.web().get("/pos/");
        return p.status == 302 && p.location.find("revoked=1") != std::string::npos;
      },
      kWait))
      << "the till refuses its pages as revoked";
  const std::string stopped_at = newest_cycle(till);
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(newest_cycle(till), stopped_at) << "no sync cycle runs while revoked";

  // Re-enabled: the till works again.
  page = portal_post(owner, "/portal/devices/" + device + "/reassign", {{"branch_uuid", branch}});
  ASSERT_TRUE(page.contains("Device reassigned to High Street."));
  ASSERT_TRUE(wait_until(
      [&] {
        const std::string newest = newest_cycle(till);
        return newest != stopped_at && newest.size() > 7 && newest.substr(newest.size() - 7) == "success";
      },
      kWait))
      << "the re-enabled till syncs again";
  const Page pos = till.web().get("/pos/");
  EXPECT_EQ(pos.location.find("revoked"), std::string::npos)
      << "its pages are no longer refused: " << pos.location;
  EXPECT_EQ(cloud_->select("device_registry", "uuid=eq." + device)[0]["activation_status"], "active");

  // The portal process works as the cloud service: the owner signs out, and back in through the cloud.
  page = owner.follow(owner.get("/auth/logout"));
  EXPECT_TRUE(page.contains("Logged out."));
  EXPECT_EQ(owner.get("/portal/devices").status, 302) << "signed out";
  page = owner.post_form("/auth/login", {{"username", username}, {"password", "proof-pass-1"}});
  ASSERT_EQ(page.status, 302) << page.body.substr(0, 400);
  EXPECT_EQ(owner.get("/portal/devices").status, 200) << "signed in again";
}

}  // namespace
}  // namespace kov::sync_proof
