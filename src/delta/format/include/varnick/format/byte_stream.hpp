// Where the delta layer reads a delta from and writes bytes to: a stream
// read front to back, and a sink. Files, pipes and memory all fit.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace varnick::delta {

class ByteSource {
 public:
  ByteSource() = default;
  virtual ~ByteSource() = default;
  ByteSource(const ByteSource&) = delete;
  ByteSource& operator=(const ByteSource&) = delete;

  // Up to `length` of the next bytes; 0 only at the end. Throws FileProblem
  // when a read fails, Cancelled when interrupted.
  virtual std::size_t read(void* buffer, std::size_t length) = 0;
  // The whole length, when known up front and trustworthy (a regular file, a
  // buffer); nothing for a pipe.
  virtual std::optional<std::uint64_t> size() const noexcept = 0;
  // Starts again from the first byte; false when the stream cannot.
  virtual bool rewind() = 0;
};

class ByteSink {
 public:
  ByteSink() = default;
  virtual ~ByteSink() = default;
  ByteSink(const ByteSink&) = delete;
  ByteSink& operator=(const ByteSink&) = delete;

  // Takes all of `data` or throws (FileProblem, Cancelled, std::bad_alloc).
  virtual void write(std::span<const std::uint8_t> data) = 0;
  // Hands on whatever is buffered.
  virtual void flush() {}
};

// Bytes in memory, which must outlive the source.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes, bool length_known = true)
      : bytes_(bytes), length_known_(length_known) {}

  std::size_t read(void* buffer, std::size_t length) override {
    const std::size_t n = std::min(length, bytes_.size() - at_);
    if (n > 0) std::memcpy(buffer, bytes_.data() + at_, n);
    at_ += n;
    return n;
  }
  std::optional<std::uint64_t> size() const noexcept override {
    return length_known_ ? std::optional<std::uint64_t>(bytes_.size()) : std::nullopt;
  }
  bool rewind() override {
    at_ = 0;
    return true;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  bool length_known_;
  std::size_t at_ = 0;
};

class MemorySink final : public ByteSink {
 public:
  void write(std::span<const std::uint8_t> data) override { bytes_.insert(bytes_.end(), data.begin(), data.end()); }
  const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace varnick::delta
