// What makes two names the same file: the device and inode behind them, so
// that a hard link, a symbolic link or /proc/self/fd/N to an input is known
// for what it is.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace varnick::delta {

struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  std::string role;  // what the file is to the command: "the source", ...

  bool same_file(const struct stat& status) const noexcept {
    return status.st_dev == device && status.st_ino == inode;
  }
};

// The identity of an open descriptor, when fstat can tell.
inline std::optional<FileId> identify(int fd, std::string role) {
  struct stat status;
  if (fd < 0 || ::fstat(fd, &status) != 0) return std::nullopt;
  return FileId{status.st_dev, status.st_ino, std::move(role)};
}

}  // namespace varnick::delta
