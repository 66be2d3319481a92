#include "varnick/input.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

static_assert(sizeof(off_t) == 8, "files beyond 2 GiB need a 64-bit off_t (_FILE_OFFSET_BITS=64)");

namespace varnick {

namespace {

// Repeats `read_once(out, length, done)` until `length` bytes have arrived,
// the input ends, or a call fails with anything but an interruption; returns
// the count delivered and sets `error_number` on failure.
template <typename ReadOnce>
std::size_t read_fully(void* buffer, std::size_t length, int& error_number, ReadOnce read_once) noexcept {
  auto* out = static_cast<char*>(buffer);
  std::size_t delivered = 0;
  while (delivered < length) {
    const ssize_t n = read_once(out + delivered, length - delivered, delivered);
    if (n > 0) {
      delivered += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      error_number = errno;
      break;
    }
  }
  return delivered;
}

std::int64_t nanoseconds(const struct timespec& time) noexcept {
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

}  // namespace

FileInput::FileInput(std::string path) {
  name_ = std::move(path);
  // Without blocking: a named pipe with no writer would otherwise hold the
  // open forever. Only what has a length and an end is read: regular files
  // (those of /proc too, whose size reads 0) and block devices.
  do {
    fd_ = ::open(name_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) {
    set_open_failure(ErrorKind::cannot_open, errno);
    return;
  }
  struct stat status;
  if (::fstat(fd_, &status) != 0) {
    set_open_failure(ErrorKind::cannot_open, errno);
  } else if (S_ISREG(status.st_mode)) {
    size_hint_ = static_cast<std::uint64_t>(status.st_size);
  } else if (S_ISBLK(status.st_mode)) {
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end > 0) size_hint_ = static_cast<std::uint64_t>(end);
    ::lseek(fd_, 0, SEEK_SET);
  } else {
    set_open_failure(ErrorKind::not_regular_file, S_ISDIR(status.st_mode) ? EISDIR : 0);
  }
  if (!is_open()) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // Reads wait for data as usual from here on.
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
}

FileInput::~FileInput() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t FileInput::read_at(void* buffer, std::size_t length, std::uint64_t offset) noexcept {
  if (fd_ < 0) return 0;
  int error_number = 0;
  std::size_t delivered;
  if (offset == position_) {
    // The next bytes of a front-to-back read: plain read(), which also serves
    // files that refuse positioned reads. One comparison reads an input from
    // one thread at a time, so the shared file position is ours.
    delivered = read_fully(buffer, length, error_number,
                           [this](char* out, std::size_t n, std::size_t) { return ::read(fd_, out, n); });
    position_ += delivered;
  } else {
    delivered = read_fully(buffer, length, error_number, [this, offset](char* out, std::size_t n, std::size_t done) {
      return ::pread(fd_, out, n, static_cast<off_t>(offset + done));
    });
  }
  if (error_number != 0) set_read_failure(error_number);
  return delivered;
}

std::size_t FileInput::read_shared(void* buffer, std::size_t length, std::uint64_t offset) const noexcept {
  if (fd_ < 0) return 0;
  int error_number = 0;
  return read_fully(buffer, length, error_number, [this, offset](char* out, std::size_t n, std::size_t done) {
    return ::pread(fd_, out, n, static_cast<off_t>(offset + done));
  });
}

std::optional<FileInput::Stamp> FileInput::stamp() const noexcept {
  struct stat status;
  if (fd_ < 0 || ::fstat(fd_, &status) != 0) return std::nullopt;
  Stamp stamp;
  stamp.device = status.st_dev;
  stamp.inode = status.st_ino;
  stamp.size = static_cast<std::uint64_t>(status.st_size);
  stamp.modified_ns = nanoseconds(status.st_mtim);
  stamp.changed_ns = nanoseconds(status.st_ctim);
  return stamp;
}

MemoryInput::MemoryInput(std::span<const std::uint8_t> bytes, std::string name) : bytes_(bytes) {
  name_ = std::move(name);
}

void MemoryInput::fail_reads_from(std::uint64_t offset, int error_number) noexcept {
  failing_offset_ = offset;
  failing_errno_ = error_number;
}

std::size_t MemoryInput::read_at(void* buffer, std::size_t length, std::uint64_t offset) noexcept {
  if (!is_open() || offset >= bytes_.size()) return 0;
  std::size_t delivered = static_cast<std::size_t>(std::min<std::uint64_t>(length, bytes_.size() - offset));
  if (offset + delivered > failing_offset_) {
    delivered = offset < failing_offset_ ? static_cast<std::size_t>(failing_offset_ - offset) : 0;
    set_read_failure(failing_errno_);
  }
  if (delivered > 0) std::memcpy(buffer, bytes_.data() + offset, delivered);
  return delivered;
}

std::size_t MemoryInput::read_shared(void* buffer, std::size_t length, std::uint64_t offset) const noexcept {
  if (!is_open() || offset >= bytes_.size() || offset >= failing_offset_) return 0;
  const auto delivered = static_cast<std::size_t>(
      std::min<std::uint64_t>({length, bytes_.size() - offset, failing_offset_ - offset}));
  std::memcpy(buffer, bytes_.data() + offset, delivered);
  return delivered;
}

}  // namespace varnick
