// Opening the till's browser: which launcher runs where, and starting it without a shell or a wait.
#include "app/browser.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "platform/sys/testing.h"

namespace kov::app {
namespace {

using Command = std::vector<std::string>;

TEST(BrowserCommand, PicksTheLauncherOfTheSystemOrNone) {
  const std::string url = "http://127.0.0.1:8080";
  struct Case {
    const char* name;
    std::string os;
    std::map<std::string, std::string> env;
    Command expected;
  } cases[] = {
      {"linux with X display", "linux", {{"DISPLAY", ":0"}}, {"xdg-open", url}},
      {"linux with Wayland", "linux", {{"WAYLAND_DISPLAY", "wayland-0"}}, {"xdg-open", url}},
      {"linux without display", "linux", {}, {}},
      {"linux with empty display", "linux", {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, {}},
      {"other unix with display", "freebsd", {{"DISPLAY", ":0"}}, {"xdg-open", url}},
      {"macOS needs no display", "darwin", {}, {"open", url}},
      {"windows opens through its shell interface", "windows", {{"DISPLAY", ":0"}}, {}},
      {"switched off", "linux", {{"DISPLAY", ":0"}, {"KOVRINDA_NO_BROWSER", "1"}}, {}},
      {"switched off on macOS", "darwin", {{"KOVRINDA_NO_BROWSER", "yes"}}, {}},
      {"zero leaves it on", "linux", {{"DISPLAY", ":0"}, {"KOVRINDA_NO_BROWSER", "0"}}, {"xdg-open", url}},
      {"empty leaves it on", "linux", {{"DISPLAY", ":0"}, {"KOVRINDA_NO_BROWSER", ""}}, {"xdg-open", url}},
  };
  for (const auto& c : cases) {
    sys::TestMachineFacts facts;
    facts.os = c.os;
    facts.environment = c.env;
    EXPECT_EQ(browser_command(facts, url), c.expected) << c.name;
  }
}

TEST(BrowserCommand, RefusesAnythingButAWebAddress) {
  sys::TestMachineFacts facts;
  facts.environment = {{"DISPLAY", ":0"}};
  for (const char* url : {"--help", "-a", "file:///etc/passwd", "javascript:alert(1)", ""}) {
    EXPECT_EQ(browser_command(facts, url), Command{}) << url;
  }
  EXPECT_EQ(browser_command(facts, "https://till.local/"), (Command{"xdg-open", "https://till.local/"}));
}

TEST(SystemBrowserOpener, StartsNothingWithoutADisplayOrWhenSwitchedOff) {
  sys::TestMachineFacts headless;
  EXPECT_FALSE(SystemBrowserOpener(headless).open("http://127.0.0.1:8080"));
  sys::TestMachineFacts switched_off;
  switched_off.environment = {{"DISPLAY", ":0"}, {"KOVRINDA_NO_BROWSER", "1"}};
  EXPECT_FALSE(SystemBrowserOpener(switched_off).open("http://127.0.0.1:8080"));
}

TEST(SpawnDetached, FailsForNoProgramOrAMissingOne) {
  EXPECT_FALSE(spawn_detached({}));
  EXPECT_FALSE(spawn_detached({"kovrinda-no-such-launcher", "http://127.0.0.1:8080"}));
  EXPECT_FALSE(spawn_detached({"/nonexistent/launcher"}));
}

// The launched program becomes a child of this process (instead of init) while the fixture lives, so
// the test can wait for it and leave nothing running behind.
class SpawnDetachedProcess : public ::testing::Test {
 protected:
  SpawnDetachedProcess() {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    dir_ = std::filesystem::temp_directory_path() / ("kovrinda-spawn-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  ~SpawnDetachedProcess() override {
    reap_all();
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    std::filesystem::remove_all(dir_);
  }
  static void reap_all() {
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
  }
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir_;
};

TEST_F(SpawnDetachedProcess, RefusesAFileThatIsNotExecutable) {
  auto plain = dir_ / "launcher";
  std::ofstream(plain) << "#!/bin/sh\n";
  std::filesystem::permissions(plain,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_FALSE(spawn_detached({plain.string()}));
}

TEST_F(SpawnDetachedProcess, PassesEachArgumentLiterallyAndReturnsWithoutWaiting) {
  auto out = dir_ / "args";
  // The program is a shell only to write its arguments down; the argument under test is not
  // interpreted by any shell on the way there.
  const std::string tricky = "http://127.0.0.1:8080/?a=1&b=$(touch injected);rm -rf x `id`";
  ASSERT_TRUE(
      spawn_detached({"/bin/sh", "-c", "printf '%s|%s' \"$1\" \"$#\" > \"$0\"", out.string(), tricky}));
  reap_all();
  EXPECT_EQ(read(out), tricky + "|1");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "injected"));
  EXPECT_FALSE(std::filesystem::exists("injected"));
}

TEST_F(SpawnDetachedProcess, LauncherGetsNoTerminalOutputAndASessionOfItsOwn) {
  auto out = dir_ / "facts";
  // Its standard output is the null device, so the script reports through a file: where its output
  // goes and its session id (field 6 of its stat line).
  ASSERT_TRUE(
      spawn_detached({"/bin/sh", "-c",
                      "printf '%s %s' \"$(readlink /proc/$$/fd/1)\" \"$(cut -d' ' -f6 /proc/$$/stat)\" "
                      "> \"$0\"",
                      out.string()}));
  reap_all();
  std::string facts = read(out);
  auto space = facts.find(' ');
  ASSERT_NE(space, std::string::npos) << facts;
  EXPECT_EQ(facts.substr(0, space), "/dev/null");
  EXPECT_NE(facts.substr(space + 1), std::to_string(getsid(0))) << "a console interrupt would reach it";
}

}  // namespace
}  // namespace kov::app
