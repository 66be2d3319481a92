// The parts of a range answer: a Content-Range value, the boundary of a
// multipart/byteranges Content-Type, and the multipart body itself, parsed
// as it arrives in pieces of any size. Server input, so every length and
// offset is checked before it is used.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace varnick::fetch {

// An answer that breaks the rules for ranges.
class ByteRangesError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*"): the range [first, last] of a
// resource of `total` bytes.
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;
  std::uint64_t length() const noexcept { return last - first + 1; }
};

// Nothing when `value` is not a satisfied byte range (as "bytes */100" is not).
std::optional<ContentRange> parse_content_range(std::string_view value) noexcept;

// The boundary of "multipart/byteranges; boundary=..." (quoted or not);
// nothing for any other type.
std::optional<std::string> byteranges_boundary(std::string_view content_type);

// Feeds a multipart/byteranges body through, calling `part` with each run
// of a part's bytes and the resource offset of its first byte.
class ByteRangesParser {
 public:
  using PartBytes = std::function<void(std::uint64_t offset, std::span<const std::uint8_t> bytes)>;

  ByteRangesParser(std::string boundary, PartBytes part);

  // Throws ByteRangesError for a body that is not well formed: a part
  // without a Content-Range, headers past kLongestHeaders, bytes after the
  // last boundary's line.
  void feed(std::span<const std::uint8_t> bytes);
  // Throws ByteRangesError unless the closing boundary was seen.
  void finish() const;
  // The total size every part's Content-Range gave (checked to agree).
  std::optional<std::uint64_t> total() const noexcept { return total_; }

  static constexpr std::size_t kLongestHeaders = 16 << 10;

 private:
  enum class State { preamble, headers, body, after_body, done };

  // Handles the complete line in line_ (without its CRLF).
  void take_line();

  std::string delimiter_;  // "--" + boundary
  PartBytes part_;
  State state_ = State::preamble;
  std::string line_;
  std::optional<ContentRange> range_;  // of the part being read
  std::uint64_t part_done_ = 0;
  std::optional<std::uint64_t> total_;
};

}  // namespace varnick::fetch
