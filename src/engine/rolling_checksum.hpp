// The weak checksum of a window of bytes, updatable in constant time as the
// window slides forward by one byte. It sits in the scan's hottest loop, so
// all of it is inline.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace varnick {

// Added to every byte value so that runs of zero bytes still move the sums.
inline constexpr std::uint32_t CHAR_OFFSET = 31;

// All arithmetic wraps modulo 2^32: unsigned overflow is well defined, so the
// sums need no explicit modulus.
struct RollingChecksum {
  std::uint32_t s1 = 0;     // sum of (byte + CHAR_OFFSET)
  std::uint32_t s2 = 0;     // sum of the successive values of s1
  std::uint32_t count = 0;  // bytes in the window

  // Appends `length` bytes to the window. The raw bytes are summed sixteen per
  // pass; the CHAR_OFFSET terms are added once, in closed form. For
  // length >= 65536 the closed form may differ from byte-by-byte addition in
  // bit 31 of s2 only, which no weak_hash contains.
  void update(const std::uint8_t* data, std::uint32_t length) noexcept {
    std::uint32_t a = s1;
    std::uint32_t b = s2;
    std::uint32_t left = length;
#if defined(__SSE2__)
    if (left >= 32) {
      // Sixteen bytes x[0..16) take a to a + Σx and b to b + 16a + Σ(16-k)x[k].
      // Over m chunks the vectors keep Σx (sad), Σ(16-k)x[k] (madd) and the
      // sum of each chunk's a before it, as chunk sums so far; a and b follow
      // in closed form, exactly modulo 2^32.
      const __m128i zero = _mm_setzero_si128();
      const __m128i high_weights = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
      const __m128i low_weights = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
      __m128i sums = zero, prefixes = zero, weighted = zero;
      const std::uint32_t chunks = left / 16;
      for (std::uint32_t j = 0; j < chunks; ++j) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * j));
        prefixes = _mm_add_epi32(prefixes, sums);
        sums = _mm_add_epi32(sums, _mm_sad_epu8(bytes, zero));
        weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(bytes, zero), high_weights));
        weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(bytes, zero), low_weights));
      }
      const auto total = [](__m128i v) {
        v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
        v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
        return static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
      };
      b += 16 * chunks * a + 16 * total(prefixes) + total(weighted);
      a += total(sums);
      data += 16 * chunks;
      left -= 16 * chunks;
    }
#endif
    while (left >= 16) {
      for (int i = 0; i < 16; ++i) {
        a += data[i];
        b += a;
      }
      data += 16;
      left -= 16;
    }
    while (left-- > 0) {
      a += *data++;
      b += a;
    }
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

  // The key: low 16 bits of s2 above the low 16 bits of s1.
  std::uint32_t weak_hash() const noexcept { return (s2 << 16) | (s1 & 0xFFFFu); }
};

}  // namespace varnick
