// A real small file system for tests of a full disk: a tmpfs mounted on a fresh folder (the tests run
// as root), filled to the last byte by a filler file and freed again by removing it. While a
// TempDirsOn scope lives, new temporary folders (TempDir) are made on it, so a fixture built in that
// scope keeps its database, key and session files there.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kov::testing {

class SmallDisk {
 public:
  // Mounts a tmpfs of `size` ("16m") on a new folder; throws with the reason when it cannot.
  explicit SmallDisk(const std::string& size) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kovrinda-disk-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    const std::string options = "size=" + size + ",mode=0700";
    if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      const std::string why = std::strerror(errno);
      std::filesystem::remove(path_);
      throw std::runtime_error("cannot mount a tmpfs on " + path_.string() + " (" + why +
                               "): the full-disk tests must run as root on a machine that allows it");
    }
  }
  ~SmallDisk() {
    if (::umount2(path_.c_str(), MNT_DETACH) == 0) {
      std::error_code ec;
      std::filesystem::remove(path_, ec);
    }
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes the filler file until the file system refuses a single byte more (ENOSPC).
  void fill() {
    const std::string name = (path_ / ("filler-" + std::to_string(fillers_++))).string();
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
      if (errno == ENOSPC) return;  // not even an inode left: full already
      throw std::runtime_error("cannot create " + name + ": " + std::strerror(errno));
    }
    std::vector<char> block(64 * 1024, 'x');
    for (std::size_t size = block.size(); size > 0;) {
      const ssize_t n = ::write(fd, block.data(), size);
      if (n < 0 && errno == ENOSPC) {
        size /= 2;  // the last blocks: down to the last byte
        continue;
      }
      if (n < 0) {
        ::close(fd);
        throw std::runtime_error("cannot write " + name + ": " + std::strerror(errno));
      }
    }
    ::close(fd);
  }

  // Removes the filler: the space is free again.
  void free() {
    for (int i = 0; i < fillers_; ++i) std::filesystem::remove(path_ / ("filler-" + std::to_string(i)));
    fillers_ = 0;
  }

 private:
  std::filesystem::path path_;
  int fillers_ = 0;
};

// Points TMPDIR at a folder for as long as it lives.
class TempDirsOn {
 public:
  explicit TempDirsOn(const std::filesystem::path& folder) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", folder.c_str(), 1);
  }
  ~TempDirsOn() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  TempDirsOn(const TempDirsOn&) = delete;
  TempDirsOn& operator=(const TempDirsOn&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace kov::testing
