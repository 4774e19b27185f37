#include "platform/sys/testing.h"

#include "platform/crypto/crypto.h"

namespace kov::sys {

std::optional<std::string> TestMachineFacts::env(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = environment.find(name);
  if (it == environment.end()) return std::nullopt;
  return it->second;
}

void TestMachineFacts::set_env(const std::string& name, const std::string& value) {
  std::lock_guard lock(mutex_);
  environment[name] = value;
}

void TestMachineFacts::unset_env(const std::string& name) {
  std::lock_guard lock(mutex_);
  environment.erase(name);
}

std::error_code TestMachineFacts::create_folders(const std::string& path, bool owner_only) {
  {
    std::lock_guard lock(mutex_);
    created_folders.push_back(path);
    for (const auto& prefix : denied_folders) {
      if (path.compare(0, prefix.size(), prefix) == 0)
        return std::make_error_code(std::errc::permission_denied);
    }
  }
  return create_folders_on_disk(path, owner_only);
}

Clock::time_point TestClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void TestClock::sleep_for(std::chrono::nanoseconds duration) {
  std::lock_guard lock(mutex_);
  sleeps_.push_back(duration);
  now_ += std::chrono::duration_cast<time_point::duration>(duration);
}

void TestClock::advance(std::chrono::nanoseconds duration) {
  std::lock_guard lock(mutex_);
  now_ += std::chrono::duration_cast<time_point::duration>(duration);
}

std::vector<std::chrono::nanoseconds> TestClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

std::string TestRandom::bytes(std::size_t n) {
  std::lock_guard lock(mutex_);
  if (!queued_.empty()) {
    std::string next = std::move(queued_.front());
    queued_.erase(queued_.begin());
    return next;
  }
  std::string out;
  while (out.size() < n) out += crypto::sha256(seed_ + "/" + std::to_string(counter_++));
  out.resize(n);
  return out;
}

void TestRandom::queue(std::string bytes) {
  std::lock_guard lock(mutex_);
  queued_.push_back(std::move(bytes));
}

}  // namespace kov::sys
