/*
 * Supplies what records share: fresh identifiers and times, the tenant's settings, the text form
 * of JSON objects and a memory of recent deletions. Settings are read through one installed
 * source, whose pointer is copied under a lock and then used outside it. JSON objects of plain
 * keys and whole numbers are written and compared by a short path, and others go through the JSON
 * library, so both paths must yield the same text. Deletions are held in a static map in memory,
 * under a mutex of its own, and do not outlast the process.
 */
#include "models/base.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include "platform/crypto/crypto.h"

namespace kov::models {

orm::Timestamp utcnow() { return orm::utc_now(); }

std::string new_uuid() {
  std::string bytes = crypto::random_bytes(16);
  // Keeps the low four bits and sets the high four to 4: 0xab becomes 0x4b.
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0f) | 0x40);  // version 4
  // Keeps the low six bits and sets the top two to 10, so 0xff becomes 0xbf and the fourth group
  // starts with 8, 9, a or b.
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3f) | 0x80);  // RFC 4122 variant
  const std::string hex = crypto::hex_encode(bytes);
  // Sixteen bytes give 32 hex digits, cut 8-4-4-4-12; with the four dashes that makes 36
  // characters.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

orm::Value now_value() { return orm::Value(orm::format_timestamp(utcnow())); }
orm::Value empty_object_value() { return orm::Value("{}"); }

// ---- Settings ------------------------------------------------------------------------------------

std::optional<std::string> MapTenantSettings::get(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> MapTenantSettings::current_user_branch() const {
  std::lock_guard lock(mutex_);
  return user_branch_;
}

// No value removes the setting, while an empty string is stored as a value, so get tells the two
// apart.
void MapTenantSettings::set(const std::string& name, std::optional<std::string> value) {
  std::lock_guard lock(mutex_);
  if (value) {
    values_[name] = std::move(*value);
  } else {
    values_.erase(name);
  }
}

void MapTenantSettings::set_user_branch(std::optional<std::string> branch) {
  std::lock_guard lock(mutex_);
  user_branch_ = std::move(branch);
}

namespace {

std::mutex settings_mutex;
std::shared_ptr<const TenantSettings> installed_settings;

// Hands out a copy of the pointer, so a caller can go on using the source after another thread has
// replaced or cleared it, and the lock is not held while the source is at work.
std::shared_ptr<const TenantSettings> settings_source() {
  std::lock_guard lock(settings_mutex);
  return installed_settings;
}

}  // namespace

void set_tenant_settings(std::shared_ptr<const TenantSettings> settings) {
  std::lock_guard lock(settings_mutex);
  installed_settings = std::move(settings);
}

// Clears only if the given source is still the installed one. An owner that goes away late
// therefore does not remove the source that replaced its own.
void clear_tenant_settings(const TenantSettings* installed) {
  std::lock_guard lock(settings_mutex);
  if (installed_settings.get() == installed) installed_settings.reset();
}

// An empty answer means either that no source is installed or that the source lacks the name.
// Unlike in current_user_branch, what the source throws reaches the caller.
std::optional<std::string> tenant_setting(const std::string& name) {
  auto source = settings_source();
  return source ? source->get(name) : std::nullopt;
}

std::optional<std::string> current_user_branch() {
  auto source = settings_source();
  if (!source) return std::nullopt;
  try {
    return source->current_user_branch();
  } catch (const std::exception&) {
    return std::nullopt;  // no reachable signed-in user counts as none
  }
}

orm::Value setting_value(const std::string& name) {
  auto value = tenant_setting(name);
  return value ? orm::Value(*value) : orm::Value();
}

bool sync_silenced(const orm::Session& session) {
  return session.info_flag(kIsSyncOperation) || session.info_flag(kSyncPurgeInProgress);
}

// ---- MutableJSONDict -----------------------------------------------------------------------------

namespace {

// A key the serializer writes as it stands: printable ASCII without a quote or backslash.
bool plain_key(const std::string& key) {
  // Bytes above 0x7e fail whether char is signed or not, so a key with UTF-8 letters goes to the
  // library's serializer. An empty key passes.
  return std::all_of(key.begin(), key.end(),
                     [](char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; });
}

// Writes a whole number's digits into `digits`; answers where they end.
char* number_text(const nlohmann::json& v, char (&digits)[24]) {
  // Unsigned numbers are read apart because those above the signed 64-bit maximum would not fit an
  // int64. The longest text of either kind is 20 characters, so 24 are enough; no terminating zero
  // is written.
  return v.is_number_unsigned() ? std::to_chars(digits, digits + sizeof digits, v.get<std::uint64_t>()).ptr
                                : std::to_chars(digits, digits + sizeof digits, v.get<std::int64_t>()).ptr;
}

// Writes the object's text into `out` when every key is plain and every value a whole number; false
// (with `out` partly written) otherwise.
bool write_plain_text(const nlohmann::json& object, std::string& out) {
  out = "{";
  for (auto it = object.begin(); it != object.end(); ++it) {
    const nlohmann::json& v = it.value();
    if (!plain_key(it.key()) || !v.is_number_integer()) return false;
    // Only the opening brace is there before the first entry, so a size above 1 means that an
    // entry precedes this one and a comma is due.
    if (out.size() > 1) out += ',';
    out += '"';
    out += it.key();
    out += "\":";
    char digits[24];
    out.append(digits, number_text(v, digits));
  }
  out += '}';
  return true;
}

// Whether `text` is what write_plain_text writes for the object: true or false when every key is plain
// and every value a whole number, nothing otherwise. Compared in place, piece by piece, without a text
// of its own.
std::optional<bool> is_plain_text(const nlohmann::json& object, std::string_view text) {
  std::size_t at = 0;
  const auto take = [&](std::string_view piece) {
    // compare cuts the range at the end of the text, so a text that is too short simply differs.
    // The position moves only past matched pieces and so never exceeds the length, beyond which
    // compare would throw.
    if (text.compare(at, piece.size(), piece) != 0) return false;
    at += piece.size();
    return true;
  };
  bool same = take("{");
  for (auto it = object.begin(); it != object.end(); ++it) {
    const nlohmann::json& v = it.value();
    if (!plain_key(it.key()) || !v.is_number_integer()) return std::nullopt;
    if (!same) continue;  // the text differs; the rest is looked at only to say whether it is plain
    char digits[24];
    same = (it == object.begin() || take(",")) && take("\"") && take(it.key()) && take("\":") &&
           take(std::string_view(digits, static_cast<std::size_t>(number_text(v, digits) - digits)));
  }
  // The end must be reached exactly. For {"a":1} against {"a":12} the digit 1 matches, but the
  // closing brace then meets the 2 and the answer is false; trailing characters fail on the
  // length.
  return same && take("}") && at == text.size();
}

}  // namespace

std::string MutableJSONDict::text() const {
  // empty() is also true of a JSON null, which dump() would write as null instead of {}.
  if (value_.empty()) return "{}";
  std::string out;
  return write_plain_text(value_, out) ? out : value_.dump();
}

bool MutableJSONDict::has_text(std::string_view text) const {
  if (value_.empty()) return text == "{}";
  const std::optional<bool> plain = is_plain_text(value_, text);
  return plain ? *plain : text == value_.dump();
}

// A string is taken as JSON text, and text that holds no object gives an empty dictionary instead
// of an error: the string "[1]" comes out empty, while an actual array [1] throws.
MutableJSONDict MutableJSONDict::coerce(std::string_view key, const nlohmann::json& value) {
  if (value.is_object()) return MutableJSONDict(value);
  if (value.is_null()) return {};
  if (value.is_string()) return from_text(value.get_ref<const std::string&>());
  throw std::invalid_argument("Attribute '" + std::string(key) + "' does not accept objects of type " +
                              value.type_name());
}

MutableJSONDict MutableJSONDict::from_text(std::string_view text) {
  // With exceptions off, malformed text yields a discarded value, which is not an object and so
  // ends as an empty dictionary.
  auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object()) return MutableJSONDict(std::move(parsed));
  return {};
}

// ---- DeviceDeletionTracker -------------------------------------------------------------------------

std::mutex DeviceDeletionTracker::mutex_;
std::map<std::string, orm::Timestamp> DeviceDeletionTracker::deleted_records_;

void DeviceDeletionTracker::mark_deleted(const std::string& record_uuid) {
  mark_deleted_at(record_uuid, utcnow());
}

void DeviceDeletionTracker::mark_deleted_at(const std::string& record_uuid, orm::Timestamp when) {
  std::lock_guard lock(mutex_);
  // Marking a record again replaces its earlier time, so the days count from the latest call.
  deleted_records_[record_uuid] = when;
}

bool DeviceDeletionTracker::was_deleted_by_device(const std::string& record_uuid, int days_threshold) {
  std::lock_guard lock(mutex_);
  auto it = deleted_records_.find(record_uuid);
  if (it == deleted_records_.end()) return false;
  // Counts completed days: with a threshold of 30, a deletion 29 days and 23 hours old still
  // counts, and one exactly 30 days old does not. A time in the future gives a negative count and
  // still counts.
  const auto whole_days = std::chrono::floor<std::chrono::days>(utcnow() - it->second).count();
  return whole_days < days_threshold;
}

void DeviceDeletionTracker::cleanup_old_tracking(int days_threshold) {
  std::lock_guard lock(mutex_);
  const auto limit = utcnow() - std::chrono::days(days_threshold);
  // The bound matches was_deleted_by_device: an entry exactly the threshold old is removed. With
  // the same threshold, cleaning up drops only entries that already answer false there.
  std::erase_if(deleted_records_, [&](const auto& entry) { return entry.second <= limit; });
}

void DeviceDeletionTracker::clear() {
  std::lock_guard lock(mutex_);
  deleted_records_.clear();
}

}  // namespace kov::models
