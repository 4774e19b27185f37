// The notice of a newer release on every page: owners and admins see its version and its release
// notes once the update check has found one; cashiers never do, and nobody does while the till runs the
// latest version or before any check.
#include "sales/sales_fixture.h"
#include "services/updates/check_job.h"
#include "services/updates/checker.h"

namespace kov::sales_testing {
namespace {

constexpr const char* NOTICE = "data-testid=\"update-notice\"";

class UpdateNotice : public SalesTill {
 protected:
  // The state is the process's; the next test starts from the state a till starts with.
  ~UpdateNotice() override { services::updates::reset_update_state(); }

  // The scheduled check, run now against a feed that answers `release` (absent: the feed has none).
  void check_against(const std::optional<Json>& release) {
    services::updates::UpdateCheckerOptions o;
    o.fetch = [release](const std::string&, const http::Headers&, std::chrono::milliseconds) {
      return release ? services::updates::FetchResult{200, release->dump()} : services::updates::FetchResult{404, "{}"};
    };
    services::updates::UpdateChecker checker(o);
    services::updates::run_update_check(app().settings().get_string("APP_VERSION"), checker);
  }

  std::string page_of(const std::string& username) {
    auto r = client_of(username)->get("/dashboard/");
    EXPECT_EQ(r.status, 200) << username;
    return r.body;
  }
};

Json release(const std::string& tag, const std::string& notes) {
  return {{"tag_name", tag},
          {"published_at", "2031-05-04T09:30:00Z"},
          {"html_url", notes},
          {"assets", Json::array()}};
}

TEST_F(UpdateNotice, ANewerReleaseIsShownToOwnersAndAdminsOnly) {
  const std::string notes = "https://github.com/kovrinda/kovrinda/releases/tag/v99.1.0";
  check_against(release("v99.1.0", notes));
  for (const char* username : {"owner", "admin"}) {
    SCOPED_TRACE(username);
    const std::string body = page_of(username);
    EXPECT_NE(body.find(NOTICE), std::string::npos);
    EXPECT_NE(body.find("Kovrinda v99.1.0 is available (released 2031-05-04)."), std::string::npos);
    EXPECT_NE(body.find("href=\"" + notes + "\""), std::string::npos) << "the release notes";
  }
  EXPECT_EQ(page_of("cashier").find(NOTICE), std::string::npos);
}

TEST_F(UpdateNotice, NothingWithoutANewerRelease) {
  const std::string running = app().settings().get_string("APP_VERSION");
  struct Case {
    const char* what;
    std::optional<Json> feed;
  };
  const std::vector<Case> cases = {
      {"before any release is known", std::nullopt},
      {"the running version is the latest", release(running, "https://example.org/notes")},
      {"an older release", release("0.9.0", "https://example.org/notes")},
      {"a tag that is no version", release("nightly", "https://example.org/notes")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    services::updates::reset_update_state();
    check_against(c.feed);
    EXPECT_EQ(page_of("owner").find(NOTICE), std::string::npos);
  }
}

// The link comes from outside the till: only a web address becomes one, never a script.
TEST_F(UpdateNotice, ReleaseNotesThatAreNoWebAddressGiveNoLink) {
  check_against(release("v99.1.0", "javascript:alert(1)"));
  const std::string body = page_of("owner");
  EXPECT_NE(body.find("Kovrinda v99.1.0 is available"), std::string::npos);
  EXPECT_EQ(body.find("javascript:alert"), std::string::npos);
}

}  // namespace
}  // namespace kov::sales_testing
