// How the data layer's errors are told apart as a disk that is full or cannot be written, and the
// sentence a person then reads.
#include "platform/orm/disk_fault.h"

#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include <stdexcept>
#include <string>

#include "database/disk.h"
#include "platform/orm/errors.h"

namespace kov {
namespace {

TEST(DiskFault, TellsAFullOrUnwritableDiskByTheEnginesCode) {
  struct Case {
    int code;
    orm::DiskFault fault;
  };
  const Case cases[] = {
      {SQLITE_FULL, orm::DiskFault::kFull},
      {SQLITE_READONLY, orm::DiskFault::kUnwritable},
      {SQLITE_READONLY_DBMOVED, orm::DiskFault::kUnwritable},
      {SQLITE_IOERR_WRITE, orm::DiskFault::kUnwritable},
      {SQLITE_IOERR_FSYNC, orm::DiskFault::kUnwritable},
      {SQLITE_CANTOPEN, orm::DiskFault::kUnwritable},
      {SQLITE_BUSY, orm::DiskFault::kNone},
      {SQLITE_CORRUPT, orm::DiskFault::kNone},  // a damaged file has its own page
      {SQLITE_CONSTRAINT_UNIQUE, orm::DiskFault::kNone},
      {0, orm::DiskFault::kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(orm::disk_fault_of(orm::OperationalError("database or disk is full", c.code)), c.fault)
        << c.code;
  }
  // The words alone decide nothing: only the code does.
  EXPECT_EQ(orm::disk_fault_of(std::runtime_error("database or disk is full")), orm::DiskFault::kNone);
  EXPECT_FALSE(database::disk_sentence_for(std::runtime_error("database or disk is full"), "x"));
  EXPECT_EQ(
      database::disk_sentence_for(orm::OperationalError("", SQLITE_READONLY), "the sale was not recorded")
          .value_or("")
          .rfind("The till's disk cannot be written: the sale was not recorded. ", 0),
      0u);
}

}  // namespace
}  // namespace kov
