// SQLite's result codes that code outside the data layer decides on, by name and without the engine's
// header (disk_fault.cpp checks them against it).
#pragma once

namespace kov::orm {

namespace sqlite_result {
inline constexpr int kIoErr = 10;     // the disk failed a read or a write
inline constexpr int kCantOpen = 14;  // the file cannot be opened
inline constexpr int kNotADb = 26;    // the file is not a database, or not with this key
}  // namespace sqlite_result

// The primary result code (the low byte) of one of SQLite's extended result codes, such as
// OperationalError::code().
constexpr int primary_result(int extended_code) { return extended_code & 0xff; }

}  // namespace kov::orm
