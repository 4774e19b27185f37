// How the data layer's errors are told apart as a disk that is full or cannot be written, and that a log
// handler which cannot write never throws into the code that logged.
#include "platform/orm/disk_fault.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <sqlcipher/sqlite3.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/disk.h"
#include "platform/logging/logging.h"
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

struct Thrown {};  // not a std::exception, as a library's own type might be

class FailingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FailingSink(bool standard) : standard_(standard) {}

 protected:
  void sink_it_(const spdlog::details::log_msg&) override {
    if (standard_) throw std::runtime_error("No space left on device");
    throw Thrown{};
  }
  void flush_() override {}

 private:
  bool standard_;
};

class KeptSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}
};

TEST(Logging, AHandlerThatCannotWriteNeitherThrowsNorKeepsTheRecordFromTheOthers) {
  const std::string name = "disk-fault-test";
  auto kept = std::make_shared<KeptSink>();
  logging::add_log_handler(name, std::make_shared<FailingSink>(true));
  logging::add_log_handler(name, std::make_shared<FailingSink>(false));
  logging::add_log_handler(name, kept);
  EXPECT_NO_THROW(logging::get_logger(name)->error("sale {} not recorded", 1));
  EXPECT_NO_THROW(logging::get_logger(name + ".child")->critical("again"));
  EXPECT_EQ(kept->lines, (std::vector<std::string>{"sale 1 not recorded", "again"}));
  logging::remove_log_handlers(name);
}

}  // namespace
}  // namespace kov
