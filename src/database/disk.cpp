/*
 * Turns a fault of the till's disk into the text a person reads: each lookup classifies its error
 * through orm::disk_fault_of and hands an actual fault to disk_sentence, which holds the wording
 * for both.
 */
#include "database/disk.h"

namespace kov::database {

std::string disk_sentence(orm::DiskFault fault, const std::string& outcome) {
  switch (fault) {
    case orm::DiskFault::kFull:
      // The outcome is a clause without capital or full stop, because the text around it supplies
      // both.
      return "The till's disk is full: " + outcome + ". Free some space on the till's disk and try again.";
    case orm::DiskFault::kUnwritable:
      return "The till's disk cannot be written: " + outcome +
             ". The disk may be read-only or failing: have it checked, then try again.";
    case orm::DiskFault::kNone:
      break;
  }
  return "";
}

std::optional<std::string> disk_sentence_for(const std::exception& error, const std::string& outcome) {
  const orm::DiskFault fault = orm::disk_fault_of(error);
  // An error with another cause gives nullopt, not an empty sentence, so the caller can tell the
  // two apart.
  if (fault == orm::DiskFault::kNone) return std::nullopt;
  return disk_sentence(fault, outcome);
}

std::optional<std::string> disk_sentence_for(std::exception_ptr error, const std::string& outcome) {
  const orm::DiskFault fault = orm::disk_fault_of(error);
  if (fault == orm::DiskFault::kNone) return std::nullopt;
  return disk_sentence(fault, outcome);
}

}  // namespace kov::database
