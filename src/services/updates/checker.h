// Looks up the latest published release of the system on the release feed, keeps the answer for an
// hour, and compares version texts, so that pages can tell a till's users that a newer version exists.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/headers.h"
#include "platform/sys/clock.h"

namespace kov::services::updates {

// The release repository, as owner/name.
inline constexpr std::string_view GITHUB_REPO = "kovrinda/kovrinda";
// The release feed's REST base address when no setting names another one.
inline constexpr std::string_view GITHUB_API_BASE_DEFAULT = "https://api.github.com";
// How long a fetched release record is served without asking the feed again.
inline constexpr double CACHE_TTL_SECONDS = 3600;
inline constexpr std::chrono::seconds RELEASE_FETCH_TIMEOUT{10};

// "<base>/repos/<GITHUB_REPO>/releases/latest"; a trailing "/" of the base is dropped.
std::string github_api_url(std::string_view api_base = GITHUB_API_BASE_DEFAULT);

// What the pages learn of the latest release. The six asset addresses are absent when the release
// has no asset of their kind; linux_url is always the AppImage's, never the Debian package's.
struct ReleaseRecord {
  std::string version;          // the tag, "" when the feed gave none
  nlohmann::json published_at;  // as the feed gave it; "" when missing
  std::string release_notes_url;
  std::optional<std::string> windows_url;
  std::optional<std::string> windows_api_url;
  std::optional<std::string> linux_url;
  std::optional<std::string> linux_appimage_url;
  std::optional<std::string> linux_appimage_api_url;
  std::optional<std::string> linux_deb_url;
  std::optional<std::string> linux_deb_api_url;

  // The template form: an object without the absent entries.
  nlohmann::json to_json() const;
  bool operator==(const ReleaseRecord&) const = default;
};

// What every page receives as `update_state`.
struct UpdateState {
  bool update_available = false;
  std::shared_ptr<const ReleaseRecord> latest;  // null: no release known

  // {"update_available": bool, "latest": record or null}.
  nlohmann::json to_json() const;
};

// The feed's answer was read but is not a release (a JSON value that is not an object, assets that
// are not a list of objects). Unlike a failed request it is not hidden behind the cached record.
class ReleaseFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct FetchResult {
  int status = 0;
  std::string body;
};
// One GET of `url` with exactly these headers, given up after `timeout`, never retried. Throws (any
// std::exception) when no answer came: no connection, name resolution, TLS, time-out, redirects.
using Fetch = std::function<FetchResult(const std::string& url, const http::Headers& headers,
                                        std::chrono::milliseconds timeout)>;
// The fetch over the HTTP client layer: one shared client, redirects followed, no retry.
Fetch http_fetch();

struct UpdateCheckerOptions {
  // The release feed's REST base address (a setting; tests point it at a loopback server).
  std::string api_base = std::string(GITHUB_API_BASE_DEFAULT);
  // The optional bearer token of the feed, read at each lookup; empty or unset: none. It is sent only
  // to an https address and never logged.
  std::function<std::string()> token;
  // Unset: http_fetch().
  Fetch fetch;
  // The wall clock of the cache; null: the real one. Must outlive the checker.
  sys::Clock* clock = nullptr;
};

// The lookup and its one-hour cache. Thread-safe: the lookup runs on the scheduler's thread while
// pages may read; a lookup does not hold the cache's lock while it waits for the feed.
class UpdateChecker {
 public:
  explicit UpdateChecker(UpdateCheckerOptions options = {});

  // The cached record while it is less than an hour old (unless force_refresh), else the feed's
  // latest release. A failed request, a status other than 200 or a body that is not JSON give the
  // cached record (null before the first success) and leave the cache alone. Throws
  // ReleaseFormatError for JSON that is not a release.
  std::shared_ptr<const ReleaseRecord> get_latest_release(bool force_refresh = false);
  // The latest release compared with current_version; the default state when no release with a
  // version is known. Throws what get_latest_release throws.
  UpdateState check_for_update(std::string_view current_version);

  const std::string& api_url() const { return api_url_; }

 private:
  double now_seconds() const;

  UpdateCheckerOptions options_;
  std::string api_url_;
  std::mutex mutex_;
  std::shared_ptr<const ReleaseRecord> cached_;  // the last success; never cleared
  double fetched_at_ = 0;  // wall-clock seconds at which the lookup that gave cached_ began
};

// The process's checker, used by the scheduled check. Replace it at start-up with one built from the
// settings; until then it asks the default feed with no token.
std::shared_ptr<UpdateChecker> update_checker();
void configure_update_checker(UpdateCheckerOptions options);

std::shared_ptr<const ReleaseRecord> get_latest_release(bool force_refresh = false);
UpdateState check_for_update(std::string_view current_version);

// Whether latest_version reads as a greater version than current_version: the numbers are compared
// one by one, and of two versions with equal leading numbers the longer one is greater.
bool is_newer(std::string_view latest_version, std::string_view current_version);

}  // namespace kov::services::updates
