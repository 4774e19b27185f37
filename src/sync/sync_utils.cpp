#include "sync/sync_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "config/logging_config.h"
#include "config/path_text.h"
#include "platform/crypto/crypto.h"
#include "platform/sys/files.h"
#include "platform/text/text.h"

namespace kov::sync {

namespace {

constexpr const char* kFolderName = "Kovrinda";
constexpr const char* kFileName = "device_id.txt";
constexpr const char* kIdSource = "File-Based Permanent ID";

using config::detail::join_path;
using config::detail::lower;
using config::detail::trim;

std::string errno_text(int err) { return std::generic_category().message(err); }

bool all_hex(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::string hex48(std::uint64_t value) {
  char buf[13];
  std::snprintf(buf, sizeof buf, "%012llx", static_cast<unsigned long long>(value & 0xffffffffffffULL));
  return buf;
}

// Whole-file read and write with the system's own error texts.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Closes now, so a failing close (a full disk on some file systems) is seen; returns errno or 0.
  int close() {
    const int rc = ::close(fd);
    fd = -1;
    return rc == 0 ? 0 : errno;
  }
};

struct ReadResult {
  std::string content;
  int error = 0;
};

ReadResult read_file(const std::string& path) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return {{}, errno};
  ReadResult result;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.error = errno;
      return result;
    }
    if (n == 0) return result;
    result.content.append(buf, static_cast<std::size_t>(n));
  }
}

// Only whitespace, or the zero bytes a file system may leave in a file whose data never reached the disk.
bool is_blank(const std::string& content) {
  return std::all_of(content.begin(), content.end(), [](char c) { return c == 0 || text::is_space(c); });
}

}  // namespace

SystemDescription describe_this_system() {
  utsname u{};
  if (::uname(&u) != 0) throw std::system_error(errno, std::generic_category(), "uname");
  return {u.sysname, u.machine, std::string(u.release) + " " + u.version};
}

std::string app_data_folder(const sys::MachineFacts& facts) {
  const std::string os = lower(facts.os_name());
  std::string base = facts.home_dir();
  if (os.starts_with("linux") || os.starts_with("darwin"))
    base = join_path(facts, join_path(facts, base, ".local"), "share");
  return join_path(facts, base, kFolderName);
}

std::string get_app_data_path(sys::MachineFacts& facts) {
  const std::string folder = app_data_folder(facts);
  if (std::error_code ec = facts.create_folders(folder, false))
    throw std::system_error(ec, "cannot create the device identifier folder " + folder);
  return folder;
}

bool is_uuid_text(const std::string& text) {
  std::string t = text;
  if (lower(t).starts_with("urn:uuid:")) {
    t = t.substr(9);
  } else if (t.size() >= 2 && t.front() == '{' && t.back() == '}') {
    t = t.substr(1, t.size() - 2);
  }
  if (t.size() == 32) return all_hex(t);
  if (t.size() != 36) return false;
  for (std::size_t i : {8u, 13u, 18u, 23u}) {
    if (t[i] != '-') return false;
    t[i] = '0';
  }
  return all_hex(t);
}

std::string new_uuid4(sys::Random& random) {
  std::string b = random.bytes(16);
  if (b.size() != 16) throw std::runtime_error("random source gave too few bytes");
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    const auto c = static_cast<unsigned char>(b[i]);
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0f]);
  }
  return out;
}

DeviceIdentityService::DeviceIdentityService(sys::MachineFacts& facts, sys::Random& random,
                                             SystemDescriber describe)
    : facts_(facts), random_(random), describe_(std::move(describe)) {
  device_id_file_ = join_path(facts_, get_app_data_path(facts_), kFileName);
}

DeviceIdentityService::FileState DeviceIdentityService::read_identifier() {
  struct stat st {};
  if (::stat(device_id_file_.c_str(), &st) != 0) return {FileState::Kind::kMissing, {}};
  auto log = config::get_logger("app");
  const ReadResult read = read_file(device_id_file_);
  if (read.error != 0) {
    log->warn("Error reading {}: {}", device_id_file_, errno_text(read.error));
    return {FileState::Kind::kUnreadable, {}};
  }
  if (is_blank(read.content)) {
    log->warn("{} is empty, as an interrupted write leaves it", device_id_file_);
    return {FileState::Kind::kBlank, {}};
  }
  const std::string text = trim(read.content);
  if (!is_uuid_text(text)) {
    log->warn("Error reading {}: badly formed hexadecimal UUID string", device_id_file_);
    return {FileState::Kind::kDamaged, {}};
  }
  log->debug("Device ID loaded from file: {}", text);
  return {FileState::Kind::kSound, text};
}

std::vector<std::string> DeviceIdentityService::leftover_temp_files() const {
  std::vector<std::string> out;
  const std::filesystem::path file(device_id_file_);
  const std::string prefix = file.filename().string() + std::string(sys::kTempFileInfix);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path(), ec)) {
    if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path().string());
  }
  return out;
}

std::optional<std::string> DeviceIdentityService::recover_from(const std::vector<std::string>& temps) {
  std::optional<std::string> found;
  for (const std::string& temp : temps) {
    const ReadResult read = read_file(temp);
    const std::string text = trim(read.content);
    if (read.error != 0 || !is_uuid_text(text)) continue;
    // Two different sound identifiers leave nothing to choose between.
    if (found && lower(*found) != lower(text)) return std::nullopt;
    found = text;
  }
  if (found)
    config::get_logger("app")->warn("Device ID {} recovered from the file an interrupted write left", *found);
  return found;
}

bool DeviceIdentityService::keep_damaged_file() {
  const std::string kept = device_id_file_ + ".damaged-" + crypto::hex_encode(random_.bytes(4));
  if (::link(device_id_file_.c_str(), kept.c_str()) != 0) {
    config::get_logger("app")->error("Could not keep the damaged {} aside: {}", device_id_file_,
                                     errno_text(errno));
    return false;
  }
  config::get_logger("app")->warn("The damaged identifier file is kept as {}", kept);
  return true;
}

nlohmann::json DeviceIdentityService::build_metadata() {
  const std::string hostname = facts_.host_name();
  const SystemDescription system = describe_();
  std::uint64_t node = 0;
  if (auto mac = facts_.mac_address()) {
    node = *mac;
  } else {
    // RFC 4122's stand-in for a missing hardware address: random, with the multicast bit set. Drawn once,
    // so the description of this computer does not change from one call to the next.
    if (!random_node_) {
      const std::string b = random_.bytes(6);
      std::uint64_t value = 0;
      for (unsigned char c : b) value = (value << 8) | c;
      random_node_ = value | (1ULL << 40);
    }
    node = *random_node_;
  }
  nlohmann::json metadata = nlohmann::json::object();
  metadata["hostname"] = hostname;
  metadata["system_info"] = system.system + "-" + system.machine + "-" + system.platform;
  metadata["mac_address"] = hex48(node);
  metadata["id_source"] = kIdSource;
  return metadata;
}

std::string DeviceIdentityService::load_or_make() {
  const FileState state = read_identifier();
  if (state.kind == FileState::Kind::kSound) return state.identifier;
  auto log = config::get_logger("app");
  auto run_only = [&](const std::string& identifier, const std::string& why) {
    log->error("Could not save permanent ID: {}", why);
    log->warn("Device ID {} is kept for this run only; the next start will make another", identifier);
    unsaved_identifier_ = identifier;
    return identifier;
  };
  // A file that is there but cannot be read may hold the only identifier the device record knows.
  if (state.kind == FileState::Kind::kUnreadable)
    return run_only(new_uuid4(random_), device_id_file_ + " could not be read and is left as it is");
  if (state.kind != FileState::Kind::kMissing && ::access(device_id_file_.c_str(), W_OK) != 0)
    return run_only(new_uuid4(random_), errno_text(errno));
  if (state.kind == FileState::Kind::kDamaged && !keep_damaged_file())
    return run_only(new_uuid4(random_), device_id_file_ + " is left as it is");

  const std::vector<std::string> temps = leftover_temp_files();
  const std::optional<std::string> recovered = recover_from(temps);
  const std::string identifier = recovered ? *recovered : new_uuid4(random_);
  try {
    const auto existing =
        state.kind == FileState::Kind::kMissing ? sys::Existing::kKeep : sys::Existing::kReplace;
    if (sys::store_file(device_id_file_, identifier, 0666, random_, existing) ==
        sys::StoreResult::kAlreadyExists) {
      // Another start wrote the file between the read and the write: its identifier is the device's.
      if (const FileState again = read_identifier(); again.kind == FileState::Kind::kSound)
        return again.identifier;
      return run_only(identifier, device_id_file_ + " appeared while it was being written");
    }
  } catch (const std::system_error& e) {
    return run_only(identifier, errno_text(e.code().value()));
  }
  for (const std::string& temp : temps) ::unlink(temp.c_str());
  if (!recovered) log->info("New permanent Device ID created: {}", identifier);
  return identifier;
}

DeviceIdentifier DeviceIdentityService::get_unique_device_identifier() {
  std::lock_guard lock(mutex_);
  // Once this run's identifier could not be stored it stays the answer: a new one per call would make a
  // new device record at every start and keep the request guard from ever finding this one.
  const std::string identifier = unsaved_identifier_ ? *unsaved_identifier_ : load_or_make();
  return {identifier, build_metadata()};
}

DeviceIdentityService& device_identity_service() {
  static DeviceIdentityService service(sys::system_machine_facts(), sys::system_random());
  return service;
}

const std::string& device_id_file() { return device_identity_service().device_id_file(); }

DeviceIdentifier get_unique_device_identifier() {
  return device_identity_service().get_unique_device_identifier();
}

// --- Activity notice -----------------------------------------------------------------------------

namespace {

struct ActivityListener {
  std::mutex mutex;
  std::shared_ptr<const std::function<void()>> listener;
};

ActivityListener& activity() {
  static ActivityListener a;
  return a;
}

}  // namespace

void set_activity_listener(std::function<void()> listener) {
  auto next = listener ? std::make_shared<const std::function<void()>>(std::move(listener)) : nullptr;
  ActivityListener& a = activity();
  std::lock_guard lock(a.mutex);
  a.listener = std::move(next);
}

void mark_activity() noexcept {
  try {
    std::shared_ptr<const std::function<void()>> listener;
    {
      ActivityListener& a = activity();
      std::lock_guard lock(a.mutex);
      listener = a.listener;
    }
    // Called outside the lock: a slow or re-entrant listener must not hold up other request threads.
    if (listener) (*listener)();
  } catch (...) {
    // A notice is only a hint to the sync manager; the request goes on as if it had been heard.
  }
}

}  // namespace kov::sync
