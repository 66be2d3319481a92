#include "varnick/files/descriptor_stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "varnick/format/delta_errors.hpp"

namespace varnick::delta {

namespace {

constexpr std::size_t kSinkBuffer = 1 << 20;
// Written bytes sent to the disk at a time, with write_back.
constexpr std::uint64_t kWriteBackBytes = 4 << 20;

// Holes finer than this save little, and a file system that reports no
// block size of its own gets this one.
constexpr std::size_t kSmallestHole = 4096;
// And a block size beyond this one (some network file systems report
// megabytes) would leave few holes.
constexpr std::size_t kLargestHole = 64 << 10;

bool all_zero(const std::uint8_t* bytes, std::size_t length) {
  // Each byte equals the next and the first is 0: one memcmp, as fast as
  // the library's.
  return length == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, length - 1) == 0);
}

FileProblem read_problem(const std::string& path, int error_number) {
  return path.empty() ? system_problem("cannot read standard input", "", error_number)
                      : system_problem("cannot read", path, error_number);
}

}  // namespace

UniqueDescriptor::~UniqueDescriptor() { close(); }

UniqueDescriptor& UniqueDescriptor::operator=(UniqueDescriptor&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

int UniqueDescriptor::close() noexcept {
  if (fd_ < 0) return 0;
  // Linux frees the descriptor even when close() fails: never retry.
  const int result = ::close(fd_);
  fd_ = -1;
  return result == 0 || errno == EINTR ? 0 : errno;
}

DescriptorSource::DescriptorSource(int fd, std::string path, const std::atomic<bool>* cancel)
    : fd_(fd), path_(std::move(path)), cancel_(cancel) {
  struct stat status;
  if (::fstat(fd_, &status) != 0) throw read_problem(path_, errno);
  if (S_ISREG(status.st_mode)) {
    size_ = static_cast<std::uint64_t>(status.st_size);
    // Where standard input is a file opened part-way, it starts there.
    const off_t at = ::lseek(fd_, 0, SEEK_CUR);
    if (at > 0) position_ = static_cast<std::uint64_t>(at);
    if (position_ > *size_) position_ = *size_;
    *size_ -= position_;
    start_ = position_;
  }
}

std::size_t DescriptorSource::read(void* buffer, std::size_t length) {
  for (;;) {
    const ssize_t n = size_ ? ::pread(fd_, buffer, length, static_cast<off_t>(position_)) : ::read(fd_, buffer, length);
    if (n >= 0) {
      position_ += static_cast<std::uint64_t>(n);
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) throw read_problem(path_, errno);
    check_cancelled(cancel_);
  }
}

bool DescriptorSource::rewind() {
  if (!size_) return false;
  position_ = start_;
  return true;
}

DescriptorSink::DescriptorSink(int fd, std::string path, const std::atomic<bool>* cancel, bool write_back,
                               bool sparse)
    : fd_(fd), path_(std::move(path)), cancel_(cancel), write_back_(write_back) {
  buffer_.reserve(kSinkBuffer);
  if (sparse) {
    struct stat status;
    const auto block = ::fstat(fd_, &status) == 0 && status.st_blksize > 0 ? status.st_blksize : 0;
    hole_bytes_ = std::clamp(static_cast<std::size_t>(block), kSmallestHole, kLargestHole);
  }
}

void DescriptorSink::write(std::span<const std::uint8_t> data) {
  if (hole_bytes_ != 0) {
    // Only whole blocks are handed on before the end, so that a block of
    // zeros split between two writes is still a hole: the buffer's last
    // block is completed from `data`, whole blocks of `data` go as they
    // are, and what is left of a block waits in the buffer.
    const std::size_t short_of_block = (hole_bytes_ - (written_ + buffer_.size()) % hole_bytes_) % hole_bytes_;
    // (Short of completing it, the buffer grows by less than a block.)
    if (buffer_.size() + data.size() > kSinkBuffer && data.size() >= short_of_block) {
      buffer_.insert(buffer_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(short_of_block));
      data = data.subspan(short_of_block);
      write_all(buffer_.data(), buffer_.size());
      buffer_.clear();
      const std::size_t whole = data.size() / hole_bytes_ * hole_bytes_;
      write_all(data.data(), whole);
      data = data.subspan(whole);
    }
    buffer_.insert(buffer_.end(), data.begin(), data.end());
    return;
  }
  if (buffer_.size() + data.size() > kSinkBuffer) flush();
  if (data.size() >= kSinkBuffer) {
    write_all(data.data(), data.size());
  } else {
    buffer_.insert(buffer_.end(), data.begin(), data.end());
  }
}

void DescriptorSink::flush() {
  write_all(buffer_.data(), buffer_.size());
  buffer_.clear();
  if (length_behind_) {
    if (::ftruncate(fd_, static_cast<off_t>(written_)) != 0) fail(errno);
    length_behind_ = false;
  }
}

void DescriptorSink::fail(int error_number) const {
  throw path_.empty() ? system_problem("cannot write standard output", "", error_number)
                      : system_problem("cannot write", path_, error_number);
}

void DescriptorSink::write_all(const std::uint8_t* bytes, std::size_t length) {
  if (hole_bytes_ == 0) return write_bytes(bytes, length);
  // Blocks of the file, by their offset in it, whatever the pieces the
  // bytes come in: a block of zeros is skipped, the runs between are
  // written whole.
  const std::uint8_t* run = bytes;
  std::size_t run_length = 0;
  while (length > 0) {
    const std::size_t into_block = static_cast<std::size_t>((written_ + run_length) % hole_bytes_);
    const std::size_t piece = std::min(length, hole_bytes_ - into_block);
    if (piece == hole_bytes_ && all_zero(bytes, piece)) {
      write_bytes(run, run_length);
      run_length = 0;
      written_ += piece;
      position_behind_ = length_behind_ = true;
    } else {
      if (run_length == 0) run = bytes;
      run_length += piece;
    }
    bytes += piece;
    length -= piece;
  }
  write_bytes(run, run_length);
}

void DescriptorSink::write_bytes(const std::uint8_t* bytes, std::size_t length) {
  if (length == 0) return;
  if (position_behind_) {
    if (::lseek(fd_, static_cast<off_t>(written_), SEEK_SET) < 0) fail(errno);
    position_behind_ = length_behind_ = false;
  }
  while (length > 0) {
    // A signal cuts a write to a pipe short as often as it fails one.
    check_cancelled(cancel_);
    const ssize_t n = ::write(fd_, bytes, length);
    if (n < 0 && errno == EINTR) {
      check_cancelled(cancel_);
      continue;
    }
    if (n <= 0) fail(n < 0 ? errno : EIO);
    bytes += n;
    length -= static_cast<std::size_t>(n);
    written_ += static_cast<std::uint64_t>(n);
  }
  if (write_back_ && written_ - sent_ >= kWriteBackBytes) {
    // Only a start: whether the bytes reached the disk is for the flush at
    // the end to tell.
    static_cast<void>(::sync_file_range(fd_, static_cast<off_t>(sent_), static_cast<off_t>(written_ - sent_),
                                        SYNC_FILE_RANGE_WRITE));
    sent_ = written_;
  }
}

}  // namespace varnick::delta
