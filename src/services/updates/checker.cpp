/*
 * Asks the release feed for its latest release, turns the JSON answer into a record, caches it and
 * compares its version with the running one. check_for_update goes through get_latest_release,
 * which serves the cache or calls the configured fetch, and then through is_newer. The free
 * functions of the same names forward to one process-wide checker; the mutex that guards that
 * pointer is separate from the one that guards a checker's cache.
 */
#include "services/updates/checker.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "platform/http/client.h"
#include "platform/text/text.h"

namespace kov::services::updates {

namespace {

using nlohmann::json;

using text::lower;

// The size test comes first because the subtraction would wrap round for a text shorter than the
// suffix, and substr would then throw.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A field of the feed's answer as text: "" when missing or null.
std::string text_field(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "";
  // A value of another type is kept as its JSON text, so the number 12 reads as "12" instead of
  // failing the whole record.
  return it->is_string() ? it->get<std::string>() : it->dump();
}

ReleaseRecord build_record(const json& answer) {
  if (!answer.is_object()) throw ReleaseFormatError("release answer is not a JSON object");
  ReleaseRecord record;
  record.version = text_field(answer, "tag_name");
  auto published = answer.find("published_at");
  // Unlike the text fields, a null sent by the feed stays null here.
  record.published_at = published == answer.end() ? json("") : *published;
  record.release_notes_url = text_field(answer, "html_url");

  auto assets = answer.find("assets");
  // A release without the key is accepted and gets no asset addresses, but a null under the key is
  // not an array and throws.
  if (assets != answer.end()) {
    if (!assets->is_array()) throw ReleaseFormatError("release assets are not a list");
    // A later asset of a kind replaces an earlier one: the last match in the list wins.
    for (const json& asset : *assets) {
      if (!asset.is_object()) throw ReleaseFormatError("release asset is not an object");
      // Only the name is lowered, so "Setup.EXE" still counts as a Windows asset while the
      // addresses keep their case.
      const std::string name = lower(text_field(asset, "name"));
      std::string download = text_field(asset, "browser_download_url");
      std::string api = text_field(asset, "url");
      if (ends_with(name, ".exe")) {
        // A matched asset sets both fields even when the feed left an address out: that one
        // becomes "", which to_json still writes, unlike an absent entry.
        record.windows_url = std::move(download);
        record.windows_api_url = std::move(api);
      } else if (ends_with(name, ".appimage")) {
        record.linux_appimage_url = std::move(download);
        record.linux_appimage_api_url = std::move(api);
      } else if (ends_with(name, ".deb")) {
        record.linux_deb_url = std::move(download);
        record.linux_deb_api_url = std::move(api);
      }
    }
  }
  // Set after the loop so that it follows the last AppImage in the list.
  record.linux_url = record.linux_appimage_url;
  return record;
}

// One number of a version, exact at any length.
struct VersionPart {
  bool negative = false;
  std::string digits;  // no leading zeros; "0" for zero (which is never negative)

  bool operator==(const VersionPart&) const = default;
  bool operator<(const VersionPart& other) const {
    // With different signs the negative number is the smaller one, so this side's sign decides
    // alone.
    if (negative != other.negative) return negative;
    // Same sign: compare magnitudes, then flip for negatives.
    const bool shorter =
        digits.size() != other.digits.size() ? digits.size() < other.digits.size() : digits < other.digits;
    // Without leading zeros the longer digit text is the greater magnitude, and texts of equal
    // length compare digit by digit: 9 is below 10 by length, 10 below 12 by text. For negatives
    // the greater magnitude is the smaller number, so -12 sorts before -10.
    const bool longer =
        digits.size() != other.digits.size() ? digits.size() > other.digits.size() : digits > other.digits;
    return negative ? longer : shorter;
  }
};

constexpr auto strip = text::trim;

// Reads one optional sign followed by digits alone: "+07" gives 7, while "", "-", "--1" and "1a"
// give nothing. The digits stay text, so a very long number cannot overflow.
std::optional<VersionPart> parse_part(std::string_view part) {
  part = strip(part);
  VersionPart out;
  if (!part.empty() && (part.front() == '+' || part.front() == '-')) {
    out.negative = part.front() == '-';
    part.remove_prefix(1);
  }
  if (part.empty()) return std::nullopt;
  for (char c : part) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  while (part.size() > 1 && part.front() == '0') part.remove_prefix(1);
  out.digits = std::string(part);
  // Makes "-0" the same as "0"; with the sign kept, operator< would place it below zero.
  if (out.digits == "0") out.negative = false;
  return out;
}

// The numbers a version text reads as; (0) when any part is not a whole number.
std::vector<VersionPart> parse_version(std::string_view version_string) {
  std::string_view s = strip(version_string);
  while (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  std::vector<VersionPart> parts;
  while (true) {
    const std::size_t dot = s.find('.');
    // When no dot is left, substr(0, npos) takes the rest as the last part. A trailing dot, as in
    // "1.2.", leaves an empty part, which parse_part does not accept.
    auto part = parse_part(s.substr(0, dot));
    // One unreadable part discards the parts already read: "v1.4-beta" becomes (0), so it is not
    // newer than 1.3, and any release from 1.0 on is newer than it.
    if (!part) return {VersionPart{false, "0"}};
    parts.push_back(std::move(*part));
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts;
}

bool is_https(std::string_view url) { return lower(std::string(url.substr(0, 8))) == "https://"; }

std::mutex process_checker_mutex;
std::shared_ptr<UpdateChecker> process_checker;

}  // namespace

std::string github_api_url(std::string_view api_base) {
  while (!api_base.empty() && api_base.back() == '/') api_base.remove_suffix(1);
  return std::string(api_base) + "/repos/" + std::string(GITHUB_REPO) + "/releases/latest";
}

json ReleaseRecord::to_json() const {
  json out = json::object();
  out["version"] = version;
  out["published_at"] = published_at;
  out["release_notes_url"] = release_notes_url;
  auto put = [&out](const char* key, const std::optional<std::string>& value) {
    if (value) out[key] = *value;
  };
  put("windows_url", windows_url);
  put("windows_api_url", windows_api_url);
  put("linux_url", linux_url);
  put("linux_appimage_url", linux_appimage_url);
  put("linux_appimage_api_url", linux_appimage_api_url);
  put("linux_deb_url", linux_deb_url);
  put("linux_deb_api_url", linux_deb_api_url);
  return out;
}

json UpdateState::to_json() const {
  return json{{"update_available", update_available}, {"latest", latest ? latest->to_json() : json()}};
}

Fetch http_fetch() {
  return [](const std::string& url, const http::Headers& headers, std::chrono::milliseconds timeout) {
    static http::Client client([] {
      http::ClientOptions options;
      options.follow_redirects = true;  // the feed answers a renamed repository with a redirect
      return options;
    }());
    http::Request request;
    request.method = "GET";
    request.url = url;
    request.headers = headers;
    request.timeouts = http::Timeouts{timeout, timeout, std::chrono::milliseconds(0)};
    request.max_response_bytes = 2 * 1024 * 1024;  // one release record, however a redirect ends
    http::Response response = client.send(request);
    return FetchResult{response.status, std::move(response.body)};
  };
}

// api_url_ is built from options_, so options_ must stay declared before it in the class: members
// are initialised in the order of declaration.
UpdateChecker::UpdateChecker(UpdateCheckerOptions options)
    : options_(std::move(options)), api_url_(github_api_url(options_.api_base)) {
  // Filled in once here, so that the lookup can call fetch without testing for an empty function.
  if (!options_.fetch) options_.fetch = http_fetch();
}

double UpdateChecker::now_seconds() const {
  const sys::Clock& clock = options_.clock ? *options_.clock : sys::system_clock();
  return std::chrono::duration<double>(clock.now().time_since_epoch()).count();
}

// The lock covers only the reads and writes of the cache. Two callers that both find it stale
// therefore both ask the feed, and the one that finishes last sets the record.
std::shared_ptr<const ReleaseRecord> UpdateChecker::get_latest_release(bool force_refresh) {
  // Read before the request, so time spent waiting counts towards the record's age: a lookup begun
  // at second 1000 is served up to, but not including, second 4600.
  const double now = now_seconds();
  {
    std::lock_guard lock(mutex_);
    // A clock set back before fetched_at keeps the record fresh until an hour past fetched_at.
    if (!force_refresh && cached_ && now - fetched_at_ < CACHE_TTL_SECONDS) return cached_;
  }

  http::Headers headers{{"Accept", "application/vnd.github+json"}};
  // Runs outside the lock and before the try block, so an error thrown by the token function
  // reaches the caller instead of giving the cached record.
  const std::string token = options_.token ? options_.token() : std::string();
  // A bearer token never travels in the clear, whatever the base address setting says.
  if (!token.empty() && is_https(api_url_)) headers.set("Authorization", "Bearer " + token);

  FetchResult answer;
  try {
    answer = options_.fetch(api_url_, headers, RELEASE_FETCH_TIMEOUT);
  } catch (const std::exception&) {
    // fetched_at_ stays as it was, so once the record is stale each further call asks the feed
    // again until one succeeds.
    std::lock_guard lock(mutex_);
    return cached_;
  }
  if (answer.status != 200) {
    std::lock_guard lock(mutex_);
    return cached_;
  }
  // Text that does not parse comes back as a discarded value, not an exception, which keeps it
  // apart from valid JSON of the wrong shape, for which build_record throws.
  const json body = json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) {
    std::lock_guard lock(mutex_);
    return cached_;
  }
  // Built before the cache is touched, so a ReleaseFormatError leaves the earlier record and its
  // time in place.
  auto record = std::make_shared<const ReleaseRecord>(build_record(body));
  std::lock_guard lock(mutex_);
  cached_ = record;
  fetched_at_ = now;
  return record;
}

UpdateState UpdateChecker::check_for_update(std::string_view current_version) {
  std::shared_ptr<const ReleaseRecord> latest = get_latest_release();
  if (!latest || latest->version.empty()) return UpdateState{};
  // The order matters: a braced list is evaluated from left to right, so is_newer reads the record
  // before the pointer is moved away.
  return UpdateState{is_newer(latest->version, current_version), std::move(latest)};
}

std::shared_ptr<UpdateChecker> update_checker() {
  std::lock_guard lock(process_checker_mutex);
  if (!process_checker) process_checker = std::make_shared<UpdateChecker>();
  return process_checker;
}

void configure_update_checker(UpdateCheckerOptions options) {
  // The new checker starts with an empty cache. Callers that already hold the old one finish their
  // lookup with it.
  auto checker = std::make_shared<UpdateChecker>(std::move(options));
  std::lock_guard lock(process_checker_mutex);
  process_checker = std::move(checker);
}

std::shared_ptr<const ReleaseRecord> get_latest_release(bool force_refresh) {
  return update_checker()->get_latest_release(force_refresh);
}

UpdateState check_for_update(std::string_view current_version) {
  return update_checker()->check_for_update(current_version);
}

bool is_newer(std::string_view latest_version, std::string_view current_version) {
  const std::vector<VersionPart> latest = parse_version(latest_version);
  const std::vector<VersionPart> current = parse_version(current_version);
  // Asks whether current sorts before latest, so equal versions give false. 1.10 is newer than 1.9
  // because 10 and 9 compare as numbers, and 1.2.0 is newer than 1.2 because it has one part more.
  return std::lexicographical_compare(current.begin(), current.end(), latest.begin(), latest.end());
}

}  // namespace kov::services::updates
