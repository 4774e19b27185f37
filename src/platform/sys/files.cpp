/*
 * Stores a file so that its path never shows half-written content. store_file() writes and syncs a
 * temporary file beside the target, then renames it over the target or, when an existing file must
 * stay, links it into place.
 */
#include "platform/sys/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/crypto/crypto.h"

namespace kov::sys {

namespace {

std::string parent_folder(const std::string& path) {
  // "a" gives ".", "/a" gives "/" and "/x/a" gives "/x".
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

}  // namespace

StoreResult store_file(const std::string& path, std::string_view content, mode_t mode, Random& random,
                       Existing existing) {
  // In the target's folder, because rename and link cannot cross file systems.
  const std::string temp = path + std::string(kTempFileInfix) + crypto::hex_encode(random.bytes(8));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) throw std::system_error(errno, std::generic_category());
  // The error comes in as a value, since close and unlink may overwrite errno.
  auto fail = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    throw std::system_error(err, std::generic_category());
  };
  std::size_t written = 0;
  while (written < content.size()) {
    ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  // Synced before it gets its final name, or a crash could leave that name on incomplete data.
  if (::fsync(fd) != 0) fail(errno);
  if (::close(fd) != 0) {
    // Keeps fail() from closing the descriptor a second time.
    fd = -1;
    fail(errno);
  }
  fd = -1;
  if (existing == Existing::kReplace) {
    if (::rename(temp.c_str(), path.c_str()) != 0) fail(errno);
  } else {
    // Unlike rename, link fails when the name exists, so check and creation are one step.
    const int linked = ::link(temp.c_str(), path.c_str());
    const int link_error = errno;
    ::unlink(temp.c_str());
    if (linked != 0) {
      if (link_error == EEXIST) return StoreResult::kAlreadyExists;
      throw std::system_error(link_error, std::generic_category());
    }
  }
  // Syncing the folder makes the new name itself last through a crash; failure here is not
  // reported.
  if (int dir = ::open(parent_folder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return StoreResult::kStored;
}

}  // namespace kov::sys
