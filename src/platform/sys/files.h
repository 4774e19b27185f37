// Files written whole or not at all: the content goes to a temporary file beside the target, is
// synced to disk, and only then takes the target's name, so a crash never leaves a half-written file.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/sys/random.h"

namespace kov::sys {

// What the temporary files are called: the target's path, this infix and 16 hexadecimal digits. A crash
// between the write and the rename can leave one behind.
inline constexpr std::string_view kTempFileInfix = ".tmp-";

enum class StoreResult { kStored, kAlreadyExists };

enum class Existing { kKeep, kReplace };

// Makes path hold content (created with mode, before the umask). With Existing::kKeep a file already at
// path is never replaced (kAlreadyExists); with kReplace it is, in one step. The folder is synced after
// the rename, so the new name survives a power cut too. Throws std::system_error on any failure; the
// temporary file is then removed.
StoreResult store_file(const std::string& path, std::string_view content, mode_t mode, Random& random,
                       Existing existing);

}  // namespace kov::sys
