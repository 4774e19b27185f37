// Writes the database refused because of its disk: a full file system, or one that cannot be written
// at all (read-only, an I/O error). Told apart by SQLite's result code, never by message text, and
// remembered until a later write succeeds, so that pages can say so where no flash can be saved.
#pragma once

#include <cstdint>
#include <exception>

namespace kov::orm {

enum class DiskFault {
  kNone,
  kFull,        // SQLITE_FULL
  kUnwritable,  // SQLITE_READONLY, SQLITE_IOERR, SQLITE_CANTOPEN (a journal or log that cannot be made)
};

// The fault behind a result code (primary or extended).
DiskFault disk_fault(int code);
// The fault behind an error of the data layer (an OperationalError's code); kNone for any other error.
DiskFault disk_fault_of(const std::exception& error);
DiskFault disk_fault_of(std::exception_ptr error);

// Process-wide: one till process serves one database. The data layer notes each refusal as it raises
// it, and each commit that wrote something; the state is the last refusal since the last good write.
void note_disk_fault(DiskFault fault);
void note_good_write();
DiskFault last_disk_fault();

// How many disk refusals were raised on this thread so far. Work that must not report success when
// one of its writes was refused (even one a lower layer caught and logged) compares it before and after.
std::uint64_t disk_faults_on_this_thread();

}  // namespace kov::orm
