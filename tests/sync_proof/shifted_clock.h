// The proof till's view of the wall clock: real time plus an offset the driver sets, so that a proof
// can let time pass (a till offline for longer than the run could wait) without waiting for it. The
// offset is kept in a file of the till's data folder, so a till restarted after a kill keeps it.
#pragma once

#include <filesystem>

namespace kov::sync_proof {

long long clock_offset_seconds();
// Sets the offset and writes it to `file`.
void set_clock_offset(long long seconds, const std::filesystem::path& file);
// Takes the offset a file holds; none (a missing file) leaves the clock real.
void load_clock_offset(const std::filesystem::path& file);

}  // namespace kov::sync_proof
