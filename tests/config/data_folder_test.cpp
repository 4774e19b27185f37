// The bundle folder, the system-wide data folder per operating system and its per-user fall-back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/utils.h"
#include "test_support.h"

namespace kov::config {
namespace {

using testing::TempDir;

// The rows fix three rules. The system name is matched without regard to case, so "windows" and
// "Windows" take the same branch. An unset ProgramData falls back to C:\ProgramData. A name that
// is neither Windows, Linux nor Darwin, such as "freebsd", uses the home folder. The value "E:\"
// already ends in a separator, and the expected path shows that no second one is added.
TEST(DataFolder, SystemWideFolderPerOperatingSystem) {
  struct Case {
    const char* os;
    std::map<std::string, std::string> env;
    std::string expected;
  };
  const Case cases[] = {
      {"windows", {{"ProgramData", "D:\\Data"}}, "D:\\Data\\Kovrinda"},
      {"win32", {}, "C:\\ProgramData\\Kovrinda"},
      {"Windows", {{"ProgramData", "E:\\"}}, "E:\\Kovrinda"},
      {"linux", {}, "/var/local/Kovrinda"},
      {"Darwin", {}, "/var/local/Kovrinda"},
      {"freebsd", {}, "/home/ada/Kovrinda"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os);
    sys::TestMachineFacts facts;
    facts.os = c.os;
    facts.home = "/home/ada";
    // Replaces the whole map, so a row with an empty one tests the unset variable.
    facts.environment = c.env;
    EXPECT_EQ(system_data_folder(facts), c.expected);
  }
}

// The two Windows rows reach the same folder by different routes: the first from LOCALAPPDATA, the
// second from the home folder plus AppData\Local when the variable is unset. Linux and Darwin
// share one layout.
TEST(DataFolder, PerUserFolderPerOperatingSystem) {
  struct Case {
    const char* os;
    std::string home;
    std::map<std::string, std::string> env;
    std::string expected;
  };
  const Case cases[] = {
      {"linux", "/home/ada", {}, "/home/ada/.local/share/Kovrinda"},
      {"darwin", "/Users/ada", {}, "/Users/ada/.local/share/Kovrinda"},
      {"windows",
       "C:\\Users\\ada",
       {{"LOCALAPPDATA", "C:\\Users\\ada\\AppData\\Local"}},
       "C:\\Users\\ada\\AppData\\Local\\Kovrinda"},
      {"windows", "C:\\Users\\ada", {}, "C:\\Users\\ada\\AppData\\Local\\Kovrinda"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os);
    sys::TestMachineFacts facts;
    facts.os = c.os;
    facts.home = c.home;
    facts.environment = c.env;
    EXPECT_EQ(per_user_data_folder(facts), c.expected);
  }
}

TEST(DataFolder, CreatesTheSystemWideFolderWithParents) {
  TempDir dir;
  sys::TestMachineFacts facts;
  facts.os = "haiku";  // any other system keeps its data in the home folder
  facts.home = dir / "deep/home";
  // Asking for the path also creates the folder, so this call has to come before the directory
  // check. Neither "deep" nor "home" exists yet.
  EXPECT_EQ(get_db_path(facts), dir.str() + "/deep/home/Kovrinda/pos.db");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "deep/home/Kovrinda"));
  EXPECT_EQ(session_key_path(facts), dir.str() + "/deep/home/Kovrinda/session_key");
}

TEST(DataFolder, NoPermissionForTheSystemFolderFallsBackToAPrivatePerUserFolder) {
  TempDir dir;
  sys::TestMachineFacts facts;
  testing::sandbox(facts, dir);
  testing::LogCapture log("app");
  const std::string expected_folder = facts.home + "/.local/share/Kovrinda";

  EXPECT_EQ(get_db_path(facts), expected_folder + "/pos.db");
  // The repeated call must give the same answer without adding a second warning, which the count
  // below checks.
  EXPECT_EQ(get_db_path(facts), expected_folder + "/pos.db");

  struct stat st {};
  // Asserted, because st holds nothing useful when stat fails.
  ASSERT_EQ(::stat(expected_folder.c_str(), &st), 0);
  // st_mode also carries the file type; the mask leaves the permission bits, so 040700 becomes
  // 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(facts.temp + "/Kovrinda")) << "the temporary folder is wiped at boot";
  const auto warnings = log.messages_at(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u) << "warned once";
  EXPECT_NE(warnings[0].find(expected_folder), std::string::npos);
  EXPECT_NE(warnings[0].find("/var/local/Kovrinda"), std::string::npos);
}

TEST(DataFolder, PerUserFolderMadeEarlierByOthersBecomesOwnerOnly) {
  TempDir dir;
  sys::TestMachineFacts facts;
  testing::sandbox(facts, dir);
  testing::LogCapture log("app");
  const std::string folder = per_user_data_folder(facts);
  std::filesystem::create_directories(folder);
  // Set explicitly, since the mode left by create_directories depends on the umask.
  std::filesystem::permissions(folder, std::filesystem::perms(0755));
  // Called for its effect: it must tighten 0755 to 0700 on a folder that already exists.
  get_db_path(facts);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The home path is a regular file, so no folder can be made beneath it. That is not a permission
// problem, so it must surface as an exception instead of leading to the per-user folder.
TEST(DataFolder, OtherFailuresReachTheCaller) {
  TempDir dir;
  testing::write_text(dir / "home", "a file, not a folder");
  sys::TestMachineFacts facts;
  facts.os = "haiku";
  facts.home = dir / "home";
  EXPECT_THROW(get_db_path(facts), std::system_error);
}

TEST(BundleDir, IsTheExecutablesFolder) {
  sys::TestMachineFacts facts;
  facts.executable = "/opt/kovrinda/bin/kovrinda";
  EXPECT_EQ(get_bundle_dir(facts), "/opt/kovrinda/bin");
  facts.os = "windows";
  // A POSIX std::filesystem::path does not split at backslashes, so the separator has to follow
  // facts.os and not the machine running the test.
  facts.executable = "C:\\Program Files\\Kovrinda\\kovrinda.exe";
  EXPECT_EQ(get_bundle_dir(facts), "C:\\Program Files\\Kovrinda");
}

}  // namespace
}  // namespace kov::config
