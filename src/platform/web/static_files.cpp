/*
 * Turns a request for a file name into a full, partial, not-modified or unsatisfiable answer. The
 * name is first resolved to a real path and checked against the root; the opened file then
 * supplies the size and times for the validators as well as the body. Conditional headers are
 * judged before Range, so a client with a current copy gets a 304 whatever range it asked for.
 * Malformed dates and ranges are ignored and lead to an ordinary answer.
 */
#include "platform/web/static_files.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/text/text.h"
#include "platform/web/http_error.h"

namespace kov::web {
namespace {

namespace fs = std::filesystem;

// Vendor packages change only with an update of the till; the till's own files may change with
// any update, so browsers ask again each time (a 304 when nothing changed).
constexpr const char* kVendorCacheControl = "public, max-age=604800";
constexpr const char* kOwnCacheControl = "no-cache";

// Compares whole path components, not characters: for root /srv/static, the file /srv/static2/a is
// outside. The root itself does not count as inside, since nothing of the file's path is left
// over.
bool inside(const fs::path& root, const fs::path& file) {
  auto [r, f] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  return r == root.end() && f != file.end();
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
  // Eighteen digits stay below 10^18, so the sum cannot overflow 64 bits. Signs and blanks are
  // refused by the digit check.
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

bool none_match_hits(std::string_view header, std::string_view etag) {
  std::size_t start = 0;
  while (start <= header.size()) {
    auto comma = header.find(',', start);
    std::string_view tag =
        text::trim(header.substr(start, comma == std::string_view::npos ? header.npos : comma - start));
    if (tag == "*") return true;
    // Only the header's tag loses its W/, so `etag` has to be passed in strong form, quotes
    // included.
    if (tag.substr(0, 2) == "W/") tag.remove_prefix(2);
    if (tag == etag) return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

namespace {

// The IMF-fixdate form every current client sends ("Sun, 06 Nov 1994 08:49:37 GMT"); other forms
// count as absent, which only costs a full answer.
std::optional<std::time_t> parse_http_date(std::string_view s) {
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  s = text::trim(s);
  if (s.size() != 29 || s.substr(3, 2) != ", " || s.substr(25) != " GMT") return std::nullopt;
  auto num = [&](std::size_t pos, std::size_t len) { return parse_number(s.substr(pos, len)); };
  auto day = num(5, 2), year = num(12, 4), hour = num(17, 2), minute = num(20, 2), second = num(23, 2);
  auto month = kMonths.find(s.substr(8, 3));
  // A match must start on a multiple of three: "Feb" is found at 3 and gives month 1, while "anF"
  // is found at 1 and is refused. The weekday is not compared with the date.
  if (!day || !year || !hour || !minute || !second || month == std::string_view::npos || month % 3 != 0 ||
      s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' || s[22] != ':') {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_mday = static_cast<int>(*day);
  tm.tm_mon = static_cast<int>(month / 3);
  tm.tm_year = static_cast<int>(*year) - 1900;
  tm.tm_hour = static_cast<int>(*hour);
  tm.tm_min = static_cast<int>(*minute);
  tm.tm_sec = static_cast<int>(*second);
  // timegm reads the fields as UTC; mktime would shift them by the machine's time zone.
  return timegm(&tm);
}

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};

// kWhole means the header is ignored and the file sent in full. `out` in parse_range is filled
// only for kPart.
enum class RangeKind { kWhole, kPart, kUnsatisfiable };

// One range of "bytes=first-last", "bytes=first-" or "bytes=-suffix". Several ranges are answered
// with the whole file (cheaper for both sides than a multipart answer); a malformed header is
// ignored, as HTTP asks.
RangeKind parse_range(std::string_view header, std::uint64_t size, ByteRange& out) {
  header = text::trim(header);
  if (header.size() < 6 || !text::iequals(header.substr(0, 6), "bytes=")) return RangeKind::kWhole;
  std::string_view spec = text::trim(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return RangeKind::kWhole;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeKind::kWhole;
  std::string_view a = text::trim(spec.substr(0, dash));
  std::string_view b = text::trim(spec.substr(dash + 1));
  if (a.empty()) {
    auto suffix = parse_number(b);
    if (!suffix) return RangeKind::kWhole;
    if (*suffix == 0 || size == 0) return RangeKind::kUnsatisfiable;
    // For a file of 1000 bytes, "-300" gives first 700 and length 300; "-5000" is cut to the whole
    // file, first 0 and length 1000.
    out.length = std::min(*suffix, size);
    out.first = size - out.length;
    return RangeKind::kPart;
  }
  auto first = parse_number(a);
  if (!first) return RangeKind::kWhole;
  // The test for 0 keeps size - 1 from wrapping around; an empty file then ends as unsatisfiable
  // below, whatever `first` is.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    auto given = parse_number(b);
    if (!given || *given < *first) return RangeKind::kWhole;
    last = std::min(*given, last);
  }
  if (*first >= size) return RangeKind::kUnsatisfiable;
  out.first = *first;
  // Both ends are inclusive, hence the + 1: "900-" of 1000 bytes has last 999 and length 100.
  out.length = last - *first + 1;
  return RangeKind::kPart;
}

std::string hex(std::uint64_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The body runs at least once, so 0 gives "0" and not an empty string.
  do {
    out.insert(out.begin(), kDigits[n & 0xF]);
    n >>= 4;
  } while (n);
  return out;
}

}  // namespace

Response serve_static_file(const Request& req, const fs::path& root, const std::string& name) {
  std::error_code ec;
  // canonical() resolves links and fails for a missing file, so inside() compares real locations.
  // It needs a root that is resolved too.
  fs::path path = fs::canonical(root / name, ec);
  if (ec || !inside(root, path)) throw HTTPException(404);
  auto file = OpenFile::open(path);
  if (!file) throw HTTPException(404);

  // Size and modification time: a file replaced by an update gets a new tag.
  std::string etag = "\"";
  etag += hex(file->size());
  etag += '-';
  etag += hex(static_cast<std::uint64_t>(file->modified()));
  etag += '.';
  etag += hex(static_cast<std::uint64_t>(file->modified_nsec()));
  etag += '"';
  const std::string last_modified = http_date(file->modified());
  // The validators and caching rule are set before the conditions are judged, so a 304 carries
  // them as well.
  Response r;
  r.headers.set("ETag", etag);
  r.headers.set("Last-Modified", last_modified);
  r.headers.set("Cache-Control", name.rfind("vendor/", 0) == 0 ? kVendorCacheControl : kOwnCacheControl);

  // If-None-Match wins over If-Modified-Since when both are sent.
  if (auto tags = req.headers().get("If-None-Match")) {
    if (none_match_hits(*tags, etag)) {
      r.status = 304;
      return r;
    }
  } else if (auto since = req.headers().get("If-Modified-Since")) {
    auto t = parse_http_date(*since);
    // Whole seconds are compared, as an HTTP date holds no fraction.
    if (t && file->modified() <= *t) {
      r.status = 304;
      return r;
    }
  }

  r.set_header("Content-Type", guess_content_type(path));
  r.headers.set("Accept-Ranges", "bytes");
  r.file = FileBody{file, 0, file->size()};
  auto range = req.headers().get("Range");
  if (!range) return r;
  // A range of a file that changed since the client's copy would splice two versions.
  if (auto if_range = req.headers().get("If-Range")) {
    std::string_view v = text::trim(*if_range);
    // Must equal one of the two validators exactly, so a W/ tag does not match; otherwise the
    // whole file goes out as a 200.
    if (v != etag && v != last_modified) return r;
  }
  ByteRange part;
  switch (parse_range(*range, file->size(), part)) {
    case RangeKind::kWhole:
      return r;
    case RangeKind::kUnsatisfiable:
      r.status = 416;
      r.file.reset();
      r.headers.remove("Content-Type");
      r.headers.set("Content-Range", "bytes */" + std::to_string(file->size()));
      return r;
    case RangeKind::kPart:
      r.status = 206;
      r.file = FileBody{file, part.first, part.length};
      // parse_range gives a part at least one byte long, so the - 1 cannot wrap: first 900 and
      // length 100 of 1000 become "bytes 900-999/1000".
      r.headers.set("Content-Range", "bytes " + std::to_string(part.first) + "-" +
                                         std::to_string(part.first + part.length - 1) + "/" +
                                         std::to_string(file->size()));
      return r;
  }
  return r;
}

}  // namespace kov::web
