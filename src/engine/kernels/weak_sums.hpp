// The weak checksum's sums over a run of bytes: what the rolling checksum
// adds for a whole block at once. Once per block looked up in a matching
// stretch and per block indexed, so it is inline and picked when compiled
// (SSE2 is part of every x86-64), as tag_slots is.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace varnick {

// Takes `a` to a + Σx and `b` to b + the successive values of a, over the
// `length` bytes x at `data`, modulo 2^32 (the byte offset is not added
// here).
inline void add_bytes_portable(const std::uint8_t* data, std::uint32_t length, std::uint32_t& a,
                               std::uint32_t& b) noexcept {
  std::uint32_t left = length;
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
}

#if defined(__SSE2__)
// As add_bytes_portable, sixteen bytes per pass in vector lanes from 32
// bytes on.
inline void add_bytes_sse2(const std::uint8_t* data, std::uint32_t length, std::uint32_t& a,
                           std::uint32_t& b) noexcept {
  if (length >= 32) {
    // Sixteen bytes x[0..16) take a to a + Σx and b to b + 16a + Σ(16-k)x[k].
    // Over m chunks the vectors keep Σx (sad), Σ(16-k)x[k] (madd) and the
    // sum of each chunk's a before it, as chunk sums so far; a and b follow
    // in closed form, exactly modulo 2^32.
    const __m128i zero = _mm_setzero_si128();
    const __m128i high_weights = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
    const __m128i low_weights = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
    __m128i sums = zero, prefixes = zero, weighted = zero;
    const std::uint32_t chunks = length / 16;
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
    length -= 16 * chunks;
  }
  add_bytes_portable(data, length, a, b);
}
#endif

// The version this build runs.
inline void add_bytes(const std::uint8_t* data, std::uint32_t length, std::uint32_t& a, std::uint32_t& b) noexcept {
#if defined(__SSE2__)
  add_bytes_sse2(data, length, a, b);
#else
  add_bytes_portable(data, length, a, b);
#endif
}

}  // namespace varnick
