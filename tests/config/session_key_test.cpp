// The persistent session key beside the database: created once, adopted when another process was
// first, and never overwritten when it cannot be used.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "config/utils.h"
#include "test_support.h"

namespace kov::config {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Each test gets an empty folder and its own capture on "app", so counts of logged errors start
// from zero.
class SessionKeyFile : public ::testing::Test {
 protected:
  std::string path() const { return dir_ / "session_key"; }
  // Lists the whole folder, so a leftover temporary file shows up whatever its name.
  std::vector<std::string> folder_entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      names.push_back(e.path().filename());
    return names;
  }

  TempDir dir_;
  sys::TestRandom random_;
  testing::LogCapture log_{"app"};
};

TEST_F(SessionKeyFile, FirstStartStoresAKeyThatLaterStartsRead) {
  const SessionKey first = get_or_create_secret_key_at(path(), random_);
  EXPECT_TRUE(first.stored);
  // The key is 64 characters of the URL-safe Base64 alphabet.
  EXPECT_TRUE(std::regex_match(first.key, std::regex("[A-Za-z0-9_-]{64}"))) << first.key;
  // The file ends in a line feed that the returned key does not contain, so reading has to trim
  // it.
  EXPECT_EQ(read_text(path()), first.key + "\n");
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"session_key"}) << "no temporary file left";

  // The second call finds the file and must return its key instead of minting another, or sessions
  // would end at each restart.
  const SessionKey again = get_or_create_secret_key_at(path(), random_);
  EXPECT_EQ(again.key, first.key);
  EXPECT_TRUE(again.stored);
  EXPECT_TRUE(log_.records().empty());
}

TEST_F(SessionKeyFile, StoredKeyIsTrimmed) {
  // Covers a key file edited by hand, with spaces, a carriage return and blank lines around the
  // key.
  write_text(path(), "  my-key \r\n\n");
  const SessionKey key = get_or_create_secret_key_at(path(), random_);
  EXPECT_EQ(key.key, "my-key");
  EXPECT_TRUE(key.stored);
}

// The content trims to nothing, which counts as a file without a key. The run goes on with a
// throwaway key of the usual length, marked as not stored, and the original white space must still
// be there afterwards.
TEST_F(SessionKeyFile, EmptyFileGivesAThrowawayKeyAndIsLeftAlone) {
  write_text(path(), " \n\t ");
  const SessionKey key = get_or_create_secret_key_at(path(), random_);
  EXPECT_FALSE(key.stored);
  EXPECT_EQ(key.key.size(), 64u);
  EXPECT_EQ(read_text(path()), " \n\t ");
  const auto errors = log_.messages_at(spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u);
  // Compared in full, because this message is what tells the operator about the effect and the two
  // ways out.
  EXPECT_EQ(errors[0],
            "SECRET_KEY: " + path() +
                " is empty, so this run signs sessions with a throwaway key and anyone signed in has "
                "to sign in again. The file was left untouched; delete it to let the next start "
                "create a key, or set SECRET_KEY.");
}

TEST_F(SessionKeyFile, UnreadableFileGivesAThrowawayKeyAndIsLeftAlone) {
  // A folder in the file's place makes reading fail even for root, whom permission bits would not
  // stop.
  std::filesystem::create_directories(path());  // exists, but reading it fails
  const SessionKey key = get_or_create_secret_key_at(path(), random_);
  EXPECT_FALSE(key.stored);
  EXPECT_TRUE(std::filesystem::is_directory(path()));
  const auto errors = log_.messages_at(spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(
      errors[0].starts_with("SECRET_KEY: " + path() + " exists but could not be read (IsADirectoryError: "))
      << errors[0];
  // The key in use must not appear in the log, even though it lasts for just one run.
  EXPECT_EQ(errors[0].find(key.key), std::string::npos);
}

// Here the read finds no file and the creation fails, so the message says "could not create" where
// the previous test expects "could not be read". The missing parent folder must not be created on
// the way.
TEST_F(SessionKeyFile, UncreatableFileGivesAThrowawayKey) {
  const std::string missing_folder_path = dir_ / "no-such-folder/session_key";
  const SessionKey key = get_or_create_secret_key_at(missing_folder_path, random_);
  EXPECT_FALSE(key.stored);
  EXPECT_EQ(key.key.size(), 64u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "no-such-folder"));
  const auto errors = log_.messages_at(spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(
      errors[0].starts_with("SECRET_KEY: could not create " + missing_folder_path + " (FileNotFoundError: "))
      << errors[0];
  EXPECT_NE(errors[0].find("Check that the data directory is writable, or set SECRET_KEY."),
            std::string::npos);
}

TEST_F(SessionKeyFile, KeyStoredByAnotherProcessMeanwhileIsAdopted) {
  // mint runs after a read found no file; here the other process has stored its key in between.
  write_text(path(), "other-process-key\n");
  // Calling mint directly skips the first read, which reproduces the race between two processes
  // without threads or timing. The existing file must win over the new key, so that both processes
  // sign with the same one.
  const SessionKey key = mint_session_key(path(), random_);
  EXPECT_EQ(key.key, "other-process-key");
  EXPECT_TRUE(key.stored);
  EXPECT_EQ(read_text(path()), "other-process-key\n");

  // The other process has created its file but not yet written the key. There is nothing to adopt,
  // so the result is marked as not stored and the file is left for its owner to fill.
  // mint_session_key logs nothing itself in either case.
  write_text(path(), "");
  const SessionKey unfilled = mint_session_key(path(), random_);
  EXPECT_FALSE(unfilled.stored);
  EXPECT_EQ(read_text(path()), "");
  EXPECT_TRUE(log_.records().empty());
}

TEST_F(SessionKeyFile, OwnerOnlyInAnOwnerOnlyFolder) {
  const std::string private_folder = dir_ / "private";
  // mkdir takes the mode at creation, so the folder is private from the start.
  ASSERT_EQ(::mkdir(private_folder.c_str(), 0700), 0);
  ASSERT_TRUE(get_or_create_secret_key_at(private_folder + "/session_key", random_).stored);
  struct stat st {};
  ASSERT_EQ(::stat((private_folder + "/session_key").c_str(), &st), 0);
  // The key file must be 0600 in its own right and not rely on the folder's mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace kov::config
