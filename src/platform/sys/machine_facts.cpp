#include "platform/sys/machine_facts.h"

#include <dirent.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <vector>

#include "platform/text/text.h"

namespace kov::sys {

namespace {

// getenv/setenv are not safe against each other; every access through this interface takes the lock.
std::mutex g_env_mutex;

std::optional<std::uint64_t> parse_mac(const std::string& text) {
  std::uint64_t value = 0;
  int digits = 0;
  for (char c : text) {
    if (c == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) break;
    value = (value << 4) | static_cast<std::uint64_t>(std::stoi(std::string(1, c), nullptr, 16));
    ++digits;
  }
  if (digits != 12 || value == 0) return std::nullopt;
  return value;
}

class RealMachineFacts final : public MachineFacts {
 public:
  std::string os_name() const override {
    utsname u{};
    if (uname(&u) != 0) return "linux";
    return text::lower(u.sysname);
  }

  std::optional<std::string> env(const std::string& name) const override {
    std::lock_guard lock(g_env_mutex);
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }
  void set_env(const std::string& name, const std::string& value) override {
    std::lock_guard lock(g_env_mutex);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset_env(const std::string& name) override {
    std::lock_guard lock(g_env_mutex);
    ::unsetenv(name.c_str());
  }

  std::string home_dir() const override {
    if (auto home = env("HOME"); home && !home->empty()) return *home;
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
    return "/";
  }
  std::string temp_dir() const override {
    if (auto tmp = env("TMPDIR"); tmp && !tmp->empty()) return *tmp;
    return "/tmp";
  }
  std::string executable_path() const override {
    std::vector<char> buf(PATH_MAX + 1);
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return {};
    return std::string(buf.data(), static_cast<std::size_t>(n));
  }
  std::string host_name() const override {
    char buf[HOST_NAME_MAX + 1] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
  }
  std::optional<std::uint64_t> mac_address() const override {
    // Interfaces in name order so the answer does not change from one start to the next.
    std::vector<std::string> names;
    if (DIR* dir = opendir("/sys/class/net")) {
      while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != ".." && name != "lo") names.push_back(name);
      }
      closedir(dir);
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      std::ifstream in("/sys/class/net/" + name + "/address");
      std::string text;
      if (in >> text) {
        if (auto mac = parse_mac(text)) return mac;
      }
    }
    return std::nullopt;
  }

  std::error_code create_folders(const std::string& path, bool owner_only) override {
    return create_folders_on_disk(path, owner_only);
  }
};

}  // namespace

std::error_code create_folders_on_disk(const std::string& path, bool owner_only) {
  if (path.empty()) return std::make_error_code(std::errc::no_such_file_or_directory);
  const mode_t mode = owner_only ? 0700 : 0777;
  // Walk the prefixes so that every folder this call creates gets the same mode.
  std::size_t pos = 0;
  while (true) {
    pos = path.find('/', pos + 1);
    const std::string prefix = path.substr(0, pos);
    if (!prefix.empty() && prefix != "/") {
      if (::mkdir(prefix.c_str(), mode) != 0) {
        const int err = errno;
        struct stat st {};
        if (err != EEXIST) return {err, std::generic_category()};
        if (::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
          return std::make_error_code(std::errc::not_a_directory);
      }
    }
    if (pos == std::string::npos) break;
  }
  // A folder that existed already (made by another part of the program) is made owner-only too.
  if (owner_only) ::chmod(path.c_str(), 0700);
  return {};
}

MachineFacts& system_machine_facts() {
  static RealMachineFacts facts;
  return facts;
}

}  // namespace kov::sys
