/*
 * Sorts SQLite result codes into disk faults and keeps two records of them: the latest fault,
 * shared by the whole process, and a count for each thread. raise_sqlite_error notes the fault
 * just before it throws. A good write clears the shared state but leaves the counts alone, so a
 * refusal stays visible to the thread that met it.
 */
#include "platform/orm/disk_fault.h"

#include <sqlcipher/sqlite3.h>

#include <atomic>

#include "platform/orm/errors.h"
#include "platform/orm/result_codes.h"

namespace kov::orm {

static_assert(sqlite_result::kIoErr == SQLITE_IOERR);
static_assert(sqlite_result::kCantOpen == SQLITE_CANTOPEN);
static_assert(sqlite_result::kNotADb == SQLITE_NOTADB);
static_assert(primary_result(SQLITE_IOERR_SHORT_READ) == SQLITE_IOERR);

namespace {

std::atomic<DiskFault> g_last_fault{DiskFault::kNone};
thread_local std::uint64_t t_faults = 0;

}  // namespace

DiskFault disk_fault(int code) {
  // Extended codes are folded to their primary one first, so SQLITE_IOERR_SHORT_READ lands in the
  // SQLITE_IOERR case.
  switch (primary_result(code)) {
    case SQLITE_FULL:
      return DiskFault::kFull;
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
      return DiskFault::kUnwritable;
    default:
      return DiskFault::kNone;
  }
}

DiskFault disk_fault_of(const std::exception& error) {
  if (const auto* operational = dynamic_cast<const OperationalError*>(&error))
    return disk_fault(operational->code());
  return DiskFault::kNone;
}

DiskFault disk_fault_of(std::exception_ptr error) {
  // Rethrowing a null exception_ptr is undefined, so it is answered here.
  if (!error) return DiskFault::kNone;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return disk_fault_of(e);
  } catch (...) {
    return DiskFault::kNone;
  }
}

void note_disk_fault(DiskFault fault) {
  if (fault == DiskFault::kNone) return;
  ++t_faults;
  g_last_fault.store(fault);
}

void note_good_write() {
  // Reading first spares the usual fault-free write a store to the shared atomic.
  if (g_last_fault.load(std::memory_order_relaxed) != DiskFault::kNone) g_last_fault.store(DiskFault::kNone);
}

DiskFault last_disk_fault() { return g_last_fault.load(); }

std::uint64_t disk_faults_on_this_thread() { return t_faults; }

}  // namespace kov::orm
