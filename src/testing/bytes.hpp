// The words every C++ test of varnick writes its inputs in: Bytes, a
// vector of bytes that also takes text ("abc", bytes_of), joins with +,
// and cuts with substr; and random_bytes, the same bytes for the same seed
// on every machine.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

namespace varnick::testing {

class Bytes : public std::vector<std::uint8_t> {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  using std::vector<std::uint8_t>::vector;
  Bytes() = default;
  Bytes(std::vector<std::uint8_t> bytes) : std::vector<std::uint8_t>(std::move(bytes)) {}
  // The text's bytes, without its terminating zero.
  Bytes(std::string_view text) : std::vector<std::uint8_t>(text.begin(), text.end()) {}
  Bytes(const char* text) : Bytes(std::string_view(text)) {}

  // `length` bytes (or all up to the end) from `from`, as std::string's.
  Bytes substr(std::size_t from, std::size_t length = npos) const {
    from = std::min(from, size());
    length = std::min(length, size() - from);
    return Bytes(begin() + static_cast<std::ptrdiff_t>(from), begin() + static_cast<std::ptrdiff_t>(from + length));
  }
};

inline Bytes bytes_of(std::string_view text) { return Bytes(text); }

inline Bytes& operator+=(Bytes& a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes operator+(Bytes a, const Bytes& b) { return std::move(a += b); }

// Ordered as std::vector orders them, for maps keyed by bytes. Spelled out
// because GCC 12 at -O3 takes the vector's own comparison, inlined, for a
// memcmp of unbounded length and fails the build with -Werror.
inline bool operator<(const Bytes& a, const Bytes& b) {
  const std::size_t common = std::min(a.size(), b.size());
  if (common != 0) {
    if (const int order = std::memcmp(a.data(), b.data(), common); order != 0) return order < 0;
  }
  return a.size() < b.size();
}

// As text where printable, else as \xNN, the first 64 bytes and the count:
// what a failed expectation or a trace shows.
inline std::ostream& operator<<(std::ostream& out, const Bytes& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  out << '"';
  for (std::size_t i = 0; i < bytes.size() && i < 64; ++i) {
    const std::uint8_t b = bytes[i];
    if (b >= 0x20 && b < 0x7f && b != '"' && b != '\\') {
      out << static_cast<char>(b);
    } else {
      out << "\\x" << kHex[b >> 4] << kHex[b & 15];
    }
  }
  out << '"';
  if (bytes.size() > 64) out << "... (" << bytes.size() << " bytes)";
  return out;
}

// `length` bytes, each uniform in [lowest, highest], from a generator seeded
// with `seed`.
inline Bytes random_bytes(std::size_t length, std::uint32_t seed, int lowest = 0, int highest = 255) {
  std::mt19937 engine(seed);
  std::uniform_int_distribution<int> byte(lowest, highest);
  Bytes bytes(length);
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(byte(engine));
  return bytes;
}

}  // namespace varnick::testing
