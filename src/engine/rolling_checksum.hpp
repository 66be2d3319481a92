// The weak checksum of a window of bytes, updatable in constant time as the
// window slides forward by one byte. It sits in the scan's hottest loop, so
// all of it is inline.
#pragma once

#include <cstdint>

#include "kernels/weak_sums.hpp"

namespace varnick {

// Added to every byte value so that runs of zero bytes still move the sums.
inline constexpr std::uint32_t CHAR_OFFSET = 31;

// The weak hash of sums s1 and s2, on 32-bit words or vectors of them: the
// low 16 bits of s2 above the low 16 bits of s1.
template <typename Word>
constexpr void weak_hash_of(const Word& s1, const Word& s2, Word& hash) noexcept {
  hash = (s2 << 16) | (s1 & 0xFFFFu);
}

// All arithmetic wraps modulo 2^32: unsigned overflow is well defined, so the
// sums need no explicit modulus.
struct RollingChecksum {
  std::uint32_t s1 = 0;     // sum of (byte + CHAR_OFFSET)
  std::uint32_t s2 = 0;     // sum of the successive values of s1
  std::uint32_t count = 0;  // bytes in the window

  // Appends `length` bytes to the window. The raw bytes are summed by
  // add_bytes (sixteen per pass in vector lanes where there are any); the
  // CHAR_OFFSET terms are added once, in closed form. For
  // length >= 65536 the closed form may differ from byte-by-byte addition in
  // bit 31 of s2 only, which no weak_hash contains.
  void update(const std::uint8_t* data, std::uint32_t length) noexcept {
    std::uint32_t a = s1;
    std::uint32_t b = s2;
    add_bytes(data, length, a, b);
    count += length;
    s1 = a + CHAR_OFFSET * length;
    const std::uint32_t triangle = (length * (length + 1)) / 2;  // formed mod 2^32
    s2 = b + CHAR_OFFSET * triangle;
  }

  // Slides the window by one byte: `out` leaves at the front, `in` enters at
  // the back. Constant time; `count` stays.
  void rotate(std::uint8_t out, std::uint8_t in) noexcept {
    s1 += static_cast<std::uint32_t>(in) - static_cast<std::uint32_t>(out);
    s2 += s1 - count * (static_cast<std::uint32_t>(out) + CHAR_OFFSET);
  }

  // The key: weak_hash_of(s1, s2).
  std::uint32_t weak_hash() const noexcept {
    std::uint32_t hash = 0;
    weak_hash_of(s1, s2, hash);
    return hash;
  }
};

}  // namespace varnick
