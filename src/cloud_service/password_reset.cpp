/*
 * Relays a till's password-reset mail. The function relay checks the device row, the address, the
 * link and the mail settings locally, then asks the database's counters through reserve, then
 * looks for a matching owner or admin, and only then calls the mail sender. Each step that fails
 * ends the request with its own reason and HTTP status. The link check splits the URL itself and
 * accepts only a reset page whose host is a local name or an address in a range that is not
 * globally reachable. The module holds no changing state of its own; the counts are kept behind
 * the database function.
 */
#include "cloud_service/password_reset.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <optional>
#include <regex>

#include "cloud_service/device_identity.h"
#include "config/logging_config.h"
#include "platform/crypto/crypto.h"
#include "platform/text/text.h"
#include "routes/auth/blueprint.h"

namespace kov::cloud_service {
namespace {

// ---- Text helpers ----------------------------------------------------------------------------------

// Characters, not bytes: a UTF-8 continuation byte starts no character.
std::size_t char_count(const std::string& text) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx. For "é", bytes C3 A9, C3 & C0 is C0 and counts,
  // while A9 & C0 is 80 and does not, giving 1.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::string first_chars(const std::string& text, std::size_t limit) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // `n` advances only at a byte that starts a character, so the cut never splits one. With limit
    // 2, "aéb" is cut at byte 3, where "b" starts, and gives "aé".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && n++ == limit) return text.substr(0, i);
  }
  return text;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A request value as the relay reads it: missing or false-like is the empty text.
std::string field_text(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end() || !truthy(*it)) return "";
  if (it->is_string()) return it->get<std::string>();
  // JSON true becomes the text "True", not "true"; false never gets here, as truthy has already
  // turned it away.
  if (it->is_boolean()) return "True";
  return it->dump();
}

// The same reading as field_text, for a value already taken out of its object.
std::string field_text_any(const Json& value) {
  if (!truthy(value)) return "";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return "True";
  return value.dump();
}

// ---- IP addresses ----------------------------------------------------------------------------------

// Dotted decimal, exactly four parts of one to three digits up to 255, no leading zero but "0".
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  std::size_t part = 0;
  std::size_t start = 0;
  // Runs one step past the end so that the last part, which has no dot after it, is closed like
  // the others.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '.') {
      if (!is_ascii_digit(text[i])) return std::nullopt;
      continue;
    }
    const std::string_view piece = text.substr(start, i - start);
    // The test for a fifth part comes before the write to `out`, which has room for four. Empty
    // parts ("1..2.3") and leading zeros ("010") are refused, and the three-digit cap keeps
    // `value` at 999 or less.
    if (part == 4 || piece.empty() || piece.size() > 3 || (piece.size() > 1 && piece[0] == '0'))
      return std::nullopt;
    int value = 0;
    for (char c : piece) value = value * 10 + (c - '0');
    if (value > 255) return std::nullopt;
    out[part++] = static_cast<std::uint8_t>(value);
    start = i + 1;
  }
  if (part != 4) return std::nullopt;
  return out;
}

// RFC 4291 text, with an optional zone after "%" (non-empty, no second "%") that is not looked at.
std::optional<std::array<std::uint8_t, 16>> parse_ipv6(const std::string& text) {
  std::string address = text;
  if (const auto percent = text.find('%'); percent != std::string::npos) {
    const std::string zone = text.substr(percent + 1);
    // The zone must be split off before inet_pton, which does not accept one; it has no influence
    // on the bytes returned.
    if (zone.empty() || zone.find('%') != std::string::npos) return std::nullopt;
    address = text.substr(0, percent);
  }
  if (address.find(':') == std::string::npos) return std::nullopt;
  // The dotted tail must be strict dotted decimal, as every other IPv4 text here.
  if (const auto colon = address.rfind(':'); address.find('.', colon) != std::string::npos) {
    if (!parse_ipv4(std::string_view(address).substr(colon + 1))) return std::nullopt;
  }
  std::array<std::uint8_t, 16> out{};
  if (::inet_pton(AF_INET6, address.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

template <std::size_t N>
bool in_prefix(const std::array<std::uint8_t, N>& address, const std::array<std::uint8_t, N>& network,
               int bits) {
  for (int i = 0; i < bits; ++i) {
    const int byte = i / 8;
    const int mask = 0x80 >> (i % 8);
    if ((address[byte] & mask) != (network[byte] & mask)) return false;
  }
  return true;
}

// Dereferences without a check, so v4 and v6 are only for literals known to parse; text from a
// request must go through parse_ipv4 or parse_ipv6.
std::array<std::uint8_t, 4> v4(const char* text) { return *parse_ipv4(text); }
std::array<std::uint8_t, 16> v6(const char* text) { return *parse_ipv6(text); }

// The IANA special-purpose ranges that are not globally reachable.
bool ipv4_is_local(const std::array<std::uint8_t, 4>& a) {
  static const std::vector<std::pair<std::array<std::uint8_t, 4>, int>> ranges = {
      {v4("0.0.0.0"), 8},         {v4("10.0.0.0"), 8},      {v4("127.0.0.0"), 8},    {v4("169.254.0.0"), 16},
      {v4("172.16.0.0"), 12},     {v4("192.0.0.0"), 24},    {v4("192.0.2.0"), 24},   {v4("192.168.0.0"), 16},
      {v4("198.18.0.0"), 15},     {v4("198.51.100.0"), 24}, {v4("203.0.113.0"), 24}, {v4("240.0.0.0"), 4},
      {v4("255.255.255.255"), 32}};
  if (a == v4("192.0.0.9") || a == v4("192.0.0.10")) return false;
  for (const auto& [network, bits] : ranges)
    if (in_prefix(a, network, bits)) return true;
  return false;
}

bool ipv6_is_local(const std::array<std::uint8_t, 16>& a) {
  // An IPv4 address mapped into IPv6 is judged by its last four bytes under the IPv4 table. No
  // entry in `ranges` covers the mapped prefix, so without this step a mapped private address
  // would count as not local.
  if (in_prefix(a, v6("::ffff:0:0"), 96)) return ipv4_is_local({a[12], a[13], a[14], a[15]});
  static const std::vector<std::pair<std::array<std::uint8_t, 16>, int>> reachable = {
      {v6("2001:1::1"), 128},   {v6("2001:1::2"), 128}, {v6("2001:3::"), 32},
      {v6("2001:4:112::"), 48}, {v6("2001:20::"), 28},  {v6("2001:30::"), 28}};
  static const std::vector<std::pair<std::array<std::uint8_t, 16>, int>> ranges = {
      {v6("::1"), 128},   {v6("::"), 128},        {v6("64:ff9b:1::"), 48}, {v6("100::"), 64},
      {v6("2001::"), 23}, {v6("2001:db8::"), 32}, {v6("2002::"), 16},      {v6("3fff::"), 20},
      {v6("fc00::"), 7},  {v6("fe80::"), 10}};
  // These exceptions all lie within 2001::/23 of `ranges`, so they must be tried first; otherwise
  // 2001:4:112::, for instance, would be taken as local.
  for (const auto& [network, bits] : reachable)
    if (in_prefix(a, network, bits)) return false;
  for (const auto& [network, bits] : ranges)
    if (in_prefix(a, network, bits)) return true;
  return false;
}

// ---- Splitting a link ------------------------------------------------------------------------------

struct LinkParts {
  std::string scheme;  // lower-cased; empty when the link has none
  std::string authority, host, port, path, query, fragment;
};

// Cuts the link from the left, each step removing its part from `rest`. An empty result means
// malformed brackets or a bad IPv6 literal; the remaining rules on scheme, port and path are left
// to reset_link_is_a_till_reset_page.
std::optional<LinkParts> split_link(const std::string& url) {
  LinkParts parts;
  std::string rest = url;
  // Whatever stands before the first colon is a scheme if its characters allow it, so
  // "localhost:5000/x" gets the scheme "localhost" and is later refused for not being http or
  // https.
  if (const auto colon = url.find(':'); colon != std::string::npos && colon > 0 && is_ascii_letter(url[0])) {
    bool scheme_chars = true;
    for (std::size_t i = 0; i < colon; ++i) {
      const char c = url[i];
      scheme_chars =
          scheme_chars && (is_ascii_letter(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.');
    }
    if (scheme_chars) {
      parts.scheme = text::lower(url.substr(0, colon));
      rest = url.substr(colon + 1);
    }
  }
  if (rest.rfind("//", 0) == 0) {
    // The authority ends at the first "/", "?" or "#", so an "@" or ":" further on in the path
    // cannot be taken for part of it.
    const auto end = rest.find_first_of("/?#", 2);
    parts.authority = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    rest = end == std::string::npos ? "" : rest.substr(end);
  }
  // The fragment goes before the query: a "?" after "#" belongs to the fragment and must not start
  // a query.
  if (const auto hash = rest.find('#'); hash != std::string::npos) {
    parts.fragment = rest.substr(hash + 1);
    rest.resize(hash);
  }
  if (const auto question = rest.find('?'); question != std::string::npos) {
    parts.query = rest.substr(question + 1);
    rest.resize(question);
  }
  parts.path = rest;

  // The host and port, after any user information (which the link check refuses anyway).
  const std::string& authority = parts.authority;
  const std::string hostport =
      authority.substr(authority.rfind('@') == std::string::npos ? 0 : authority.rfind('@') + 1);
  const auto open = hostport.find('[');
  const auto close = hostport.find(']');
  // One bracket without the other is malformed.
  if ((open == std::string::npos) != (close == std::string::npos)) return std::nullopt;
  if (open != std::string::npos) {
    // Nothing may stand before "[" or between "]" and ":".
    if (open != 0 || close < open) return std::nullopt;
    const std::string literal = hostport.substr(1, close - 1);
    const std::string after = hostport.substr(close + 1);
    if (!after.empty() && after[0] != ':') return std::nullopt;
    if (parse_ipv4(literal) || !parse_ipv6(literal)) return std::nullopt;
    const auto percent = literal.find('%');
    // Only the address is lower-cased; the zone after "%" keeps its case.
    parts.host = percent == std::string::npos
                     ? text::lower(literal)
                     : text::lower(literal.substr(0, percent)) + literal.substr(percent);
    parts.port = after.empty() ? "" : after.substr(1);
  } else {
    // Splits at the first colon, so "host:80:90" leaves "80:90" as the port, which the caller's
    // digit check refuses.
    const auto colon = hostport.find(':');
    parts.host = text::lower(hostport.substr(0, colon));
    parts.port = colon == std::string::npos ? "" : hostport.substr(colon + 1);
  }
  return parts;
}

// Exactly one segment of 20 to 64 URL-safe characters may follow the fixed prefix; a further
// slash, a dot or a percent escape makes the path fail.
const std::regex& reset_link_path() {
  static const std::regex re("^/auth/reset_password/[A-Za-z0-9_\\-]{20,64}$");
  return re;
}

// ---- Logging ---------------------------------------------------------------------------------------

std::shared_ptr<spdlog::logger> app_log() { return config::get_logger("app"); }

// Eight hex digits of the hash let log lines about one address be matched with each other without
// writing the address itself.
std::string address_tag(const std::string& address) { return email_hash(address).substr(0, 8); }

// These are the reasons that relay answers with 429; reserve's other refusals become 503.
bool is_limit(const std::string& reason) {
  return reason == "device_limit" || reason == "address_limit" || reason == "daily_limit";
}

}  // namespace

bool reset_link_is_a_till_reset_page(const std::string& url) {
  if (url.empty() || char_count(url) > MAX_URL_LENGTH) return false;
  const auto parts = split_link(url);
  if (!parts) return false;
  // -1 stands for no port given, which is allowed, while an explicit 0 is refused by the final
  // return.
  long port = -1;
  if (!parts->port.empty()) {
    port = 0;
    for (char c : parts->port) {
      if (!is_ascii_digit(c)) return false;
      port = port * 10 + (c - '0');
      // Checked after each digit, so a long run of digits stops at once and `port` cannot
      // overflow.
      if (port > 65535) return false;
    }
  }
  if (parts->scheme != "http" && parts->scheme != "https") return false;
  if (parts->authority.empty() || parts->authority.find('@') != std::string::npos) return false;
  if (!parts->query.empty() || !parts->fragment.empty()) return false;
  if (!std::regex_match(parts->path, reset_link_path())) return false;
  // The host arrives already lower-cased by split_link, which the case-sensitive comparisons with
  // "localhost" and ".local" rely on.
  if (!host_is_on_the_shop_network(parts->host)) return false;
  return port != 0;
}

bool host_is_on_the_shop_network(const std::string& host) {
  if (host.empty()) return false;
  if (host == "localhost") return true;
  constexpr std::string_view suffix = ".local";
  if (host.size() >= suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0)
    return true;
  // A host that parses as neither address family, such as an ordinary domain name, falls through
  // to false. Nothing is looked up in DNS.
  if (const auto a = parse_ipv4(host)) return ipv4_is_local(*a);
  if (const auto a = parse_ipv6(host)) return ipv6_is_local(*a);
  return false;
}

bool looks_like_an_address(const std::string& address) {
  // The till's pattern also allows one final line feed; the whole text must match here.
  return !address.empty() && address.back() != '\n' && routes::auth::is_email(address);
}

std::string email_hash(const std::string& email) {
  // Trimming and lower-casing come before hashing, so different spellings of one address share the
  // same counter key and log tag.
  return crypto::sha256_hex(text::lower(text::trim(email)));
}

// Asks the database whether one more mail may go out, passing the limits and only a hash of the
// address. The result is (true, "") or (false, reason). A failed call, a missing verdict or an
// unknown reason becomes "counters_unavailable", so no mail goes out without a clear yes.
std::pair<bool, std::string> reserve(const AdminAccess& access, const std::string& store_uuid,
                                     const std::string& device_id, const std::string& email) {
  Json answer;
  try {
    Json params = Json::object();
    params["p_store_uuid"] = store_uuid;
    params["p_device_id"] = device_id;
    params["p_email_hash"] = email_hash(email);
    params["p_device_per_hour"] = DEVICE_PER_HOUR;
    params["p_email_per_hour"] = ADDRESS_PER_HOUR;
    params["p_total_per_day"] = TOTAL_PER_DAY;
    answer = call_service_rpc(access, "password_reset_allowed", params);
  } catch (const cloud_client::CloudError& e) {
    app_log()->warn("password reset: counters unreachable: {}", e.what());
    return {false, "counters_unavailable"};
  } catch (const std::exception& e) {
    // Tells an unreadable answer from other failures in the log only; the caller gets the same
    // reason for both.
    const char* kind = dynamic_cast<const Json::exception*>(&e) ? "JSONDecodeError" : "Error";
    app_log()->error("password reset: counters failed: {}: {}", kind, e.what());
    return {false, "counters_unavailable"};
  }
  // The verdict may come as a row set: [{"allowed": true}] is unwrapped to its first object, while
  // an empty array becomes {} and is reported below as no verdict.
  if (answer.is_array()) answer = !answer.empty() && answer[0].is_object() ? answer[0] : Json::object();
  if (!answer.is_object() || !answer.contains("allowed")) {
    app_log()->error("password reset: counters returned no verdict");
    return {false, "counters_unavailable"};
  }
  const std::string reason = field_text_any(answer.value("reason", Json()));
  // Only the JSON boolean true permits; the text "true" or the number 1 goes on to the refusals.
  if (answer["allowed"] == true) return {true, ""};
  if (is_limit(reason) || reason == "limits_unconfigured") {
    app_log()->warn("password reset refused [{}] store={} device={} addr={}", reason, store_uuid, device_id,
                    address_tag(email));
    return {false, reason};
  }
  app_log()->error("password reset: counters returned an unknown reason '{}'", reason);
  return {false, "counters_unavailable"};
}

std::string RelayAnswer::body() const {
  // ordered_json writes the keys in the order they are set, giving {"sent":true,"reason":""};
  // plain Json would sort "reason" first.
  nlohmann::ordered_json out;
  out["sent"] = sent;
  out["reason"] = reason;
  return out.dump();
}

// The order of the steps matters: the local checks run first, so a malformed request or missing
// mail settings never reach the counters, and the counters come before the user read, so a refused
// till causes no lookup. Store and device come from the device row, never from the payload.
RelayAnswer relay(const AdminAccess& access, const Json& device, const Json& payload,
                  const SendResetMail& send) {
  const auto log = app_log();
  const std::string store = field_text(device, "store_uuid");
  const std::string device_id = field_text(device, "device_id");
  // An unusable device row answers 503, whereas bad fields in the payload answer 400.
  if (!is_uuid(Json(store)) || device_id.empty()) {
    log->error("password reset: device row is unusable");
    return {false, "device_row_incomplete", 503};
  }

  // The trimmed, lower-cased form is used from here on, for the counters, the user lookup and the
  // mail alike.
  const std::string address = text::lower(text::trim(field_text(payload, "email")));
  if (address.empty() || char_count(address) > MAX_EMAIL_LENGTH || !looks_like_an_address(address))
    return {false, "bad_email", 400};

  const std::string link(text::trim(field_text(payload, "reset_url")));
  if (!reset_link_is_a_till_reset_page(link)) {
    log->warn("password reset refused [bad_reset_url] store={} device={}", store, device_id);
    return {false, "bad_reset_url", 400};
  }

  // Null settings count as unconfigured, and so does a value that is not a string or is empty.
  for (const char* name : {"MAIL_USERNAME", "MAIL_PASSWORD", "MAIL_DEFAULT_SENDER"}) {
    const Json value = access.settings ? access.settings->get(name) : Json();
    if (!value.is_string() || value.get<std::string>().empty()) {
      log->error("password reset refused [mail_unconfigured]");
      return {false, "mail_unconfigured", 503};
    }
  }

  const auto [allowed, why] = reserve(access, store, device_id, address);
  if (!allowed) {
    const std::string reason = why.empty() ? "counters_unavailable" : why;
    return {false, reason, is_limit(reason) ? 429 : 503};
  }

  std::vector<Json> rows;
  try {
    // The store filter confines the lookup to the till's own store, so an owner or admin of
    // another store is not found. One row is enough, as only its presence and its name are used.
    rows = read_service_rows(access, "user",
                             {{"select", std::string("uuid,name,role")},
                              {"store_uuid", "eq." + store},
                              {"email", "eq." + address},
                              {"role", std::string("in.(owner,admin)")},
                              {"blocked", std::string("eq.false")},
                              {"deleted", std::string("eq.false")},
                              {"limit", 1LL}});
  } catch (const cloud_client::CloudError& e) {
    log->warn("password reset: user read failed: {}", e.what());
    return {false, "lookup_failed", 503};
  } catch (const std::exception& e) {
    log->error("password reset: user read failed: {}: {}",
               dynamic_cast<const Json::exception*>(&e) ? "JSONDecodeError" : "Error", e.what());
    return {false, "lookup_failed", 503};
  }
  if (rows.empty()) {
    log->warn("password reset refused [no_such_owner] store={} addr={}", store, address_tag(address));
    // The request itself was handled, so the status is 200; the caller has to read `sent` and
    // `reason` to learn that no mail went out.
    return {false, "no_such_owner", 200};
  }

  std::string name = field_text(payload, "name");
  // The payload's name wins and the account's is the fallback. If neither gives one, the name
  // stays empty and the mail is still sent.
  if (name.empty()) name = field_text(rows.front(), "name");
  name = first_chars(name, MAX_NAME_LENGTH);

  // An empty `send` is not called and ends as "send_failed", the same as a sender that returns
  // false.
  if (send && send(address, name, link)) {
    log->info("password reset mail sent store={} device={} addr={}", store, device_id, address_tag(address));
    return {true, "", 200};
  }
  log->error("password reset refused [send_failed] store={} addr={}", store, address_tag(address));
  return {false, "send_failed", 503};
}

}  // namespace kov::cloud_service
