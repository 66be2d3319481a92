// A read-only file, opened by path, read through its descriptor. Each stage
// of a comparison opens its own, so that nothing is shared between stages or
// between concurrent comparisons.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace varnick {

class InputFile {
 public:
  // Opens `path` read-only. Check is_open() afterwards; a failed open is not
  // an exception, since the callers treat it as data.
  explicit InputFile(const std::string& path) noexcept;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  bool is_open() const noexcept { return fd_ >= 0; }

  // True for a directory: it opens like a file, then every read fails.
  bool is_directory() const noexcept;

  // The file's length when it is a regular file, else 0. Only a hint: the
  // file may change while it is read.
  std::uint64_t size_hint() const noexcept;

  // Reads up to `length` bytes from the current position, retrying short
  // reads and interrupted calls. Returns the count delivered: fewer than
  // asked for only at the end of the file or on a read error, which sets
  // read_failed().
  std::size_t read(void* buffer, std::size_t length) noexcept;

  // As read(), at an absolute offset; the current position is not used.
  std::size_t read_at(void* buffer, std::size_t length, std::uint64_t offset) noexcept;

  // Set once any read has failed with an error (not merely reached the end).
  bool read_failed() const noexcept { return read_failed_; }

 private:
  int fd_ = -1;
  bool read_failed_ = false;
};

}  // namespace varnick
