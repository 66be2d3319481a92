#include "input_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varnick {

InputFile::InputFile(const std::string& path) noexcept {
  do {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd_ < 0 && errno == EINTR);
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool InputFile::is_directory() const noexcept {
  struct stat status;
  return fd_ >= 0 && ::fstat(fd_, &status) == 0 && S_ISDIR(status.st_mode);
}

std::uint64_t InputFile::size_hint() const noexcept {
  struct stat status;
  if (fd_ < 0 || ::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) return 0;
  return static_cast<std::uint64_t>(status.st_size);
}

namespace {

// Repeats `read_once(out, length, done)` until `length` bytes have arrived,
// the file ends, or a call fails with anything but an interruption.
template <typename ReadOnce>
std::size_t read_fully(void* buffer, std::size_t length, bool& failed, ReadOnce read_once) noexcept {
  auto* out = static_cast<char*>(buffer);
  std::size_t delivered = 0;
  while (delivered < length) {
    const ssize_t n = read_once(out + delivered, length - delivered, delivered);
    if (n > 0) {
      delivered += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      failed = true;
      break;
    }
  }
  return delivered;
}

}  // namespace

std::size_t InputFile::read(void* buffer, std::size_t length) noexcept {
  return read_fully(buffer, length, read_failed_, [this](char* out, std::size_t n, std::size_t) {
    return ::read(fd_, out, n);
  });
}

std::size_t InputFile::read_at(void* buffer, std::size_t length, std::uint64_t offset) noexcept {
  return read_fully(buffer, length, read_failed_,
                    [this, offset](char* out, std::size_t n, std::size_t done) {
                      return ::pread(fd_, out, n, static_cast<off_t>(offset + done));
                    });
}

}  // namespace varnick
