// Test stand-ins for the machine facts, the clock and the random source: every fact is a plain value
// the test sets, the clock moves only when told, and random bytes repeat for a given seed.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sys/clock.h"
#include "platform/sys/machine_facts.h"
#include "platform/sys/random.h"

namespace kov::sys {

// Facts are public members. Folders are created on the real disk (tests point them at temporary
// folders), except below prefixes listed in denied_folders, which fail as a permission error would.
class TestMachineFacts : public MachineFacts {
 public:
  std::string os = "linux";
  std::map<std::string, std::string> environment;
  std::string home = "/home/test";
  std::string temp = "/tmp";
  std::string executable = "/opt/kovrinda/kovrinda";
  std::string host = "till-1";
  std::optional<std::uint64_t> mac = 0x0242ac110002ULL;
  std::vector<std::string> denied_folders;
  // Every folder that create_folders was asked for, in order.
  std::vector<std::string> created_folders;

  std::string os_name() const override { return os; }
  std::optional<std::string> env(const std::string& name) const override;
  void set_env(const std::string& name, const std::string& value) override;
  void unset_env(const std::string& name) override;
  std::string home_dir() const override { return home; }
  std::string temp_dir() const override { return temp; }
  std::string executable_path() const override { return executable; }
  std::string host_name() const override { return host; }
  std::optional<std::uint64_t> mac_address() const override { return mac; }
  std::error_code create_folders(const std::string& path, bool owner_only) override;

 private:
  mutable std::mutex mutex_;
};

// Starts at start and advances only through advance() and sleep_for(), which records each sleep.
class TestClock : public Clock {
 public:
  explicit TestClock(time_point start = time_point{}) : now_(start) {}
  time_point now() const override;
  void sleep_for(std::chrono::nanoseconds duration) override;
  void advance(std::chrono::nanoseconds duration);
  std::vector<std::chrono::nanoseconds> sleeps() const;

 private:
  mutable std::mutex mutex_;
  time_point now_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

// A repeatable stream of bytes for a seed (SHA-256 in counter mode); queued answers come first.
class TestRandom : public Random {
 public:
  explicit TestRandom(std::string seed = "test") : seed_(std::move(seed)) {}
  std::string bytes(std::size_t n) override;
  // The next call of bytes() returns exactly these bytes (whatever n it asks for).
  void queue(std::string bytes);

 private:
  std::mutex mutex_;
  std::string seed_;
  std::uint64_t counter_ = 0;
  std::vector<std::string> queued_;
};

}  // namespace kov::sys
