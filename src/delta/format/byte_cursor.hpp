// Reading the fields of a delta off the front of a span of its bytes, with
// the file offset of each for messages.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "varnick/format/delta_format.hpp"

namespace varnick::delta {

// Reads fields off the front of a span, keeping the file offset of the next
// byte for messages.
class Cursor {
 public:
  // `ends` opens the message for bytes that stop inside a field.
  Cursor(std::span<const std::uint8_t> bytes, std::uint64_t offset, const char* ends = "file ends inside ")
      : bytes_(bytes), start_(offset), ends_(ends) {}

  std::uint64_t offset() const noexcept { return start_ + at_; }
  std::size_t consumed() const noexcept { return at_; }

  void read(void* out, std::size_t length, const char* what) {
    if (bytes_.size() - at_ < length) throw DeltaFormatError(std::string(ends_) + what, start_ + bytes_.size());
    std::memcpy(out, bytes_.data() + at_, length);
    at_ += length;
  }

  std::uint8_t byte(const char* what) {
    std::uint8_t value;
    read(&value, 1, what);
    return value;
  }

  // Unsigned LEB128: seven bits per byte, low bits first, at most ten bytes,
  // in the shortest form.
  std::uint64_t varint(const char* what) {
    const std::uint64_t start = offset();
    std::uint64_t value = 0;
    for (unsigned shift = 0;; shift += 7) {
      const std::uint8_t b = byte(what);
      if (shift == 63 && b > 1) throw DeltaFormatError(std::string(what) + " overflows 64 bits", start);
      value |= std::uint64_t{b & 0x7Fu} << shift;
      if ((b & 0x80) == 0) {
        if (b == 0 && shift > 0) throw DeltaFormatError(std::string(what) + " is not in its shortest form", start);
        return value;
      }
    }
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t start_;
  const char* ends_;
  std::size_t at_ = 0;
};

}  // namespace varnick::delta
