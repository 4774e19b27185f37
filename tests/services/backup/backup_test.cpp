// A backup is a copy the till can restore: the restore brings its data back through the same session,
// keeps a safety copy, and refuses what is not a backup of this till without touching the live file.
#include "services/backup/backup.h"

#include <fstream>
#include <sstream>

#include "models/catalogue.h"
#include "services/operation_test.h"

namespace kov::testing {
namespace {

namespace backup = services::backup;
using services::RefusalKind;
using Backups = OperationTest;

// Makes a backup of a live database file, restores it and tries what must be refused. The restore
// takes a file name and the file's bytes, as an upload would deliver them, so this helper reads
// the copy back in binary mode. Products are counted through the session that was open all along,
// which shows that it sees the restored data without being replaced. The refusals are checked for
// their message and for a live file that has not changed.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::int64_t products(orm::Session& session) { return session.query<models::Product>().count(); }

TEST_F(Backups, ARestoredCopyBringsItsDataBackAndKeepsASafetyCopy) {
  add_product("KEPT");
  session().commit();
  auto copy = backup::create_backup(db_path());
  ASSERT_TRUE(copy.ok()) << copy.refusal().message;
  EXPECT_EQ(copy->path.parent_path().filename(), "backups");
  const auto status = backup::backup_status(db_path());
  EXPECT_EQ(status["backup_count"], 1);
  EXPECT_EQ(status["latest_backup"]["filename"], copy->name);

  // Added after the backup, so the restore has to take it away again: two products before, one
  // after.
  add_product("LATER");
  session().commit();
  ASSERT_EQ(products(session()), 2);
  auto restored = backup::restore_backup(session(), db_path(), copy->name, file_bytes(copy->path));
  ASSERT_TRUE(restored.ok()) << restored.refusal().message;
  EXPECT_EQ(products(session()), 1);
  // The live file's state before the restore is kept beside it under the name the result gives.
  EXPECT_TRUE(
      std::filesystem::exists(std::filesystem::path(db_path()).parent_path() / restored->safety_name));
  // The working file of the restore must not be left lying next to the database.
  EXPECT_FALSE(std::filesystem::exists(db_path() + ".temp_restore"));
}

TEST_F(Backups, WhatIsNotABackupOfThisTillIsRefusedAndTheLiveFileStays) {
  add_product("LIVE");
  session().commit();
  // Both cases are refused for their names: one is empty, the other has the wrong extension.
  struct Case {
    std::string filename, data, message;
  } cases[] = {
      {"", "x", "No file selected."},
      {"backup.sqlite", "x", "Invalid backup file. Must be a .db file."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filename);
    auto refused = backup::restore_backup(session(), db_path(), c.filename, c.data);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.refusal().message, c.message);
  }
  // The name passes, so the refusal must come from the contents: 4096 bytes that do not form a
  // database.
  auto garbage = backup::restore_backup(session(), db_path(), "backup.db", std::string(4096, 'x'));
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.refusal().kind, RefusalKind::invalid);
  // Compares the start of the message, as the reason after the colon may vary.
  EXPECT_EQ(garbage.refusal().message.rfind("Invalid backup file: ", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(db_path() + ".temp_restore"));
  EXPECT_EQ(products(session()), 1);
}

TEST_F(Backups, NoDatabaseNoBackup) {
  // The directory exists and the file does not, so the missing file is what refuses the backup.
  auto missing = backup::create_backup(std::filesystem::path(db_path()).parent_path() / "absent.db");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.refusal().kind, RefusalKind::not_found);
  EXPECT_EQ(missing.refusal().message, "Database file not found.");
}

}  // namespace
}  // namespace kov::testing
