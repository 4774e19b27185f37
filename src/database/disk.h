// The sentences a person reads when the till's disk refused a write: a full disk, or one that cannot be
// written at all (read-only, failing). Each says what did not happen and what to do about it.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "platform/orm/disk_fault.h"

namespace kov::database {

// What a write refused for the disk did not do, as the sentence's middle: "the sale was not recorded".
inline constexpr const char* SALE_NOT_RECORDED = "the sale was not recorded";
inline constexpr const char* CHANGE_NOT_SAVED = "this change could not be saved";

// "The till's disk is full: <outcome>. Free some space on the till's disk and try again." for a full
// disk; "The till's disk cannot be written: <outcome>. ..." for one that takes no write. Empty for kNone.
std::string disk_sentence(orm::DiskFault fault, const std::string& outcome);

// The sentence for an error of the data layer, when its cause is the disk.
std::optional<std::string> disk_sentence_for(const std::exception& error, const std::string& outcome);
std::optional<std::string> disk_sentence_for(std::exception_ptr error, const std::string& outcome);

}  // namespace kov::database
