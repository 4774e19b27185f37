#include "app/browser.h"

#ifdef _WIN32
#include <shellapi.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/web/logging.h"

namespace kov::app {
namespace {

bool is_set(const std::optional<std::string>& value) { return value && !value->empty(); }

bool browser_wanted(const sys::MachineFacts& facts, const std::string& url) {
  auto skip = facts.env(NO_BROWSER_ENV);
  if (is_set(skip) && *skip != "0") return false;
  std::string_view u(url);
  return u.rfind("http://", 0) == 0 || u.rfind("https://", 0) == 0;
}

#ifndef _WIN32

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program's path as execve needs it. Looked up here, before the fork, because the search
// allocates and the forked child may only make async-signal-safe calls.
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return is_executable_file(name) ? name : std::string();
  const char* env_path = std::getenv("PATH");
  std::string_view dirs = env_path && *env_path ? env_path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    std::size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

#endif

}  // namespace

std::vector<std::string> browser_command(const sys::MachineFacts& facts, const std::string& url) {
  if (!browser_wanted(facts, url)) return {};
  std::string os = facts.os_name();
  if (os == "windows") return {};
  if (os == "darwin") return {"open", url};
  if (!is_set(facts.env("DISPLAY")) && !is_set(facts.env("WAYLAND_DISPLAY"))) return {};
  return {"xdg-open", url};
}

#ifdef _WIN32

bool spawn_detached(const std::vector<std::string>&) { return false; }

bool SystemBrowserOpener::open(const std::string& url) {
  try {
    if (!browser_wanted(facts_, url)) return false;
    auto result = reinterpret_cast<INT_PTR>(
        ::ShellExecuteA(nullptr, "open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    return result > 32;
  } catch (...) {
    return false;
  }
}

#else

bool spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  const std::string path = find_program(argv[0]);
  if (path.empty()) return false;
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  Fd null_device(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null_device.get() < 0) return false;

  // Two forks: the intermediate child exits at once and is reaped here, so the launcher becomes
  // the init process's child and never lingers as a zombie of the till, and nothing here waits for it.
  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    // Only async-signal-safe calls from here on: another thread may have held a lock at the fork.
    ::setsid();
    pid_t launcher = ::fork();
    if (launcher != 0) ::_exit(launcher < 0 ? 1 : 0);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(null_device.get(), STDIN_FILENO);
    ::dup2(null_device.get(), STDOUT_FILENO);
    ::dup2(null_device.get(), STDERR_FILENO);
    ::closefrom(STDERR_FILENO + 1);
    ::execve(path.c_str(), args.data(), environ);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool SystemBrowserOpener::open(const std::string& url) {
  try {
    auto command = browser_command(facts_, url);
    if (command.empty()) return false;
    bool started = spawn_detached(command);
    if (!started) web::app_logger()->debug("no browser launcher could be started");
    return started;
  } catch (...) {
    return false;
  }
}

#endif

}  // namespace kov::app
