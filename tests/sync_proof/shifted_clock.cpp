// The wall clock of a proof till, moved as a whole by the driver: the till's own code, the standard
// library and SQLite all read the time through these calls, which this executable defines and so
// answers for every library it loads. Only the wall clock moves; the monotonic clock (time-outs, the
// scheduler's waits) runs on untouched, as when the system clock of a real till is set.
#include "sync_proof/shifted_clock.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

namespace {

std::atomic<long long> g_offset_microseconds{0};

using ClockGettime = int (*)(clockid_t, struct timespec*);

ClockGettime real_clock_gettime() {
  static const ClockGettime real = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
  return real;
}

int read_clock(clockid_t clock, struct timespec* ts) {
  if (ClockGettime real = real_clock_gettime()) return real(clock, ts);
  return static_cast<int>(syscall(SYS_clock_gettime, clock, ts));
}

void shift(struct timespec* ts) {
  const long long offset = g_offset_microseconds.load(std::memory_order_relaxed);
  if (offset == 0) return;
  long long nanoseconds = static_cast<long long>(ts->tv_nsec) + (offset % 1000000) * 1000;
  long long seconds = static_cast<long long>(ts->tv_sec) + offset / 1000000;
  if (nanoseconds < 0) {
    nanoseconds += 1000000000;
    --seconds;
  } else if (nanoseconds >= 1000000000) {
    nanoseconds -= 1000000000;
    ++seconds;
  }
  ts->tv_sec = static_cast<time_t>(seconds);
  ts->tv_nsec = static_cast<long>(nanoseconds);
}

}  // namespace

extern "C" {

int clock_gettime(clockid_t clock, struct timespec* ts) noexcept {
  const int result = read_clock(clock, ts);
  if (result == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) shift(ts);
  return result;
}

int gettimeofday(struct timeval* __restrict tv, void* __restrict /*zone*/) noexcept {
  struct timespec ts {};
  const int result = clock_gettime(CLOCK_REALTIME, &ts);
  if (result == 0) {
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
  }
  return result;
}

time_t time(time_t* out) noexcept {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (out) *out = ts.tv_sec;
  return ts.tv_sec;
}

}  // extern "C"

namespace kov::sync_proof {

long long clock_offset_seconds() { return g_offset_microseconds.load() / 1000000; }

void set_clock_offset(long long seconds, const std::filesystem::path& file) {
  g_offset_microseconds.store(seconds * 1000000);
  std::ofstream(file, std::ios::trunc) << seconds << "\n";
}

void load_clock_offset(const std::filesystem::path& file) {
  std::ifstream in(file);
  long long seconds = 0;
  if (in >> seconds) g_offset_microseconds.store(seconds * 1000000);
}

}  // namespace kov::sync_proof
