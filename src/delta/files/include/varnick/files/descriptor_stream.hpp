// Byte streams over open descriptors: a delta read from a file or a pipe,
// bytes written to a file or to standard output, every call checked.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "varnick/format/byte_stream.hpp"

namespace varnick::delta {

// An open descriptor, closed when destroyed.
class UniqueDescriptor {
 public:
  UniqueDescriptor() = default;
  explicit UniqueDescriptor(int fd) noexcept : fd_(fd) {}
  ~UniqueDescriptor();
  UniqueDescriptor(UniqueDescriptor&& other) noexcept : fd_(other.release()) {}
  UniqueDescriptor& operator=(UniqueDescriptor&& other) noexcept;

  int get() const noexcept { return fd_; }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now; returns close()'s errno, 0 on success.
  int close() noexcept;

 private:
  int fd_ = -1;
};

// Reads a descriptor front to back. A regular file's length is its size and
// it can be read again from the start; anything else (a pipe, a terminal) is
// a stream read until it ends, whatever its st_size says. Interrupted calls
// are retried unless the cancellation flag was raised. `path` names the file
// in messages; empty for standard input.
class DescriptorSource final : public ByteSource {
 public:
  DescriptorSource(int fd, std::string path, const std::atomic<bool>* cancel);

  std::size_t read(void* buffer, std::size_t length) override;
  std::optional<std::uint64_t> size() const noexcept override { return size_; }
  bool rewind() override;

 private:
  int fd_;
  std::string path_;
  const std::atomic<bool>* cancel_;
  std::optional<std::uint64_t> size_;  // from the first byte read
  std::uint64_t start_ = 0;            // where the first byte read lies
  std::uint64_t position_ = 0;
};

// Buffered writes to a descriptor; a failed or short write throws with the
// system's reason (a full disk, /dev/full). `path` names the file in
// messages; empty for standard output. flush() before the end: the
// destructor drops what is still buffered.
class DescriptorSink final : public ByteSink {
 public:
  // With `write_back`, a new regular file that will be flushed to disk
  // once complete: its bytes are sent to the disk as they are written, so
  // that the flush at the end waits for little. With `sparse`, a new
  // regular file written from its start, in which every block of zeros
  // that fills a block of the file system is left a hole instead (as
  // cp --sparse=auto leaves them): the free space of a disk image costs no
  // disk and no writing. flush() then also sets the file's length.
  DescriptorSink(int fd, std::string path, const std::atomic<bool>* cancel, bool write_back = false,
                 bool sparse = false);

  void write(std::span<const std::uint8_t> data) override;
  void flush() override;

 private:
  void write_all(const std::uint8_t* bytes, std::size_t length);
  void write_bytes(const std::uint8_t* bytes, std::size_t length);
  [[noreturn]] void fail(int error_number) const;

  int fd_;
  std::string path_;
  const std::atomic<bool>* cancel_;
  std::vector<std::uint8_t> buffer_;
  bool write_back_;
  std::uint64_t written_ = 0, sent_ = 0;  // bytes written (holes too), and sent to the disk
  std::size_t hole_bytes_ = 0;            // the file system's block, with `sparse`; else 0
  bool position_behind_ = false;          // a hole was skipped since the last write
  bool length_behind_ = false;            // the file ends in a hole its length does not yet hold
};

}  // namespace varnick::delta
