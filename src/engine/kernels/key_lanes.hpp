// The vector steps behind the window keys, eight windows at a time: the
// rolling checksum's eight steps as prefix sums, and each window's key in a
// lane. Inline, for keys_of_next_eight (window_keys.cpp) and the scan's
// fused batch (scan_batch.cpp), which keeps the keys in registers between
// making them and prefetching their filter words.
#pragma once

#include <cstdint>

#include "kernels/formulas.hpp"
#include "rolling_checksum.hpp"
#include "varnick/signature.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

namespace varnick::lanes {

typedef std::uint64_t U64x4 __attribute__((vector_size(32)));
typedef std::uint32_t U32x8 __attribute__((vector_size(32)));
typedef std::uint64_t U64x8 __attribute__((vector_size(64)));

// Prefix sums of eight 32-bit lanes, modulo 2^32: the eight steps of
// RollingChecksum::rotate at once.
__attribute__((target("avx2"))) inline __m256i prefix_sums(__m256i x) noexcept {
  x = _mm256_add_epi32(x, _mm256_slli_si256(x, 4));
  x = _mm256_add_epi32(x, _mm256_slli_si256(x, 8));
  // Each half now holds its own sums: carry the low half's total up.
  const __m256i low_total = _mm256_shuffle_epi32(x, _MM_SHUFFLE(3, 3, 3, 3));
  return _mm256_add_epi32(x, _mm256_permute2x128_si256(low_total, low_total, 0x08));
}

// The sums of the eight windows after the one `checksum` holds, in lanes,
// and `checksum` moved on to the last.
__attribute__((target("avx2"))) inline void sums_of_next_eight(RollingChecksum& checksum, const std::uint8_t* window,
                                                              std::uint32_t length, __m256i& s1,
                                                              __m256i& s2) noexcept {
  // Step j (1..8) takes out window[j - 1] and takes in window[length + j - 1].
  const __m256i out = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(window)));
  const __m256i in = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(window + length)));
  s1 = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(checksum.s1)), prefix_sums(_mm256_sub_epi32(in, out)));
  const __m256i leaving = _mm256_mullo_epi32(_mm256_set1_epi32(static_cast<int>(checksum.count)),
                                             _mm256_add_epi32(out, _mm256_set1_epi32(static_cast<int>(CHAR_OFFSET))));
  s2 = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(checksum.s2)), prefix_sums(_mm256_sub_epi32(s1, leaving)));
  checksum.s1 = static_cast<std::uint32_t>(_mm256_extract_epi32(s1, 7));
  checksum.s2 = static_cast<std::uint32_t>(_mm256_extract_epi32(s2, 7));
}

// The weak hashes and the first four bytes (or their fingerprints) of the
// eight windows after `window`, in lanes, `checksum` moved on to the last.
__attribute__((target("avx2"))) inline void halves_of_next_eight(RollingChecksum& checksum, const std::uint8_t* window,
                                                                std::uint32_t length, bool fingerprinted, U32x8& weak,
                                                                U32x8& prefix) noexcept {
  __m256i s1, s2;
  sums_of_next_eight(checksum, window, length, s1, s2);
  weak_hash_of((U32x8)s1, (U32x8)s2, weak);
  // The first four bytes of windows 1..8: bytes j..j+3 after `window`.
  const __m256i bytes = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(window + 1)));
  prefix = (U32x8)_mm256_shuffle_epi8(bytes, _mm256_setr_epi8(0, 1, 2, 3, 1, 2, 3, 4, 2, 3, 4, 5, 3, 4, 5, 6, 4, 5, 6,
                                                              7, 5, 6, 7, 8, 6, 7, 8, 9, 7, 8, 9, 10));
  if (fingerprinted) fingerprint_of(prefix);
}

// The keys of the eight windows after `window`, in window order: windows
// 1..4 in `low`, 5..8 in `high`.
__attribute__((target("avx2"))) inline void keys_of_next_eight_avx2(RollingChecksum& checksum,
                                                                   const std::uint8_t* window, std::uint32_t length,
                                                                   bool fingerprinted, U64x4& low,
                                                                   U64x4& high) noexcept {
  U32x8 weak, prefix;
  halves_of_next_eight(checksum, window, length, fingerprinted, weak, prefix);
  // Lanes of 64 bits, (prefix << 32) | weak: windows 1, 2, 5, 6 and 3, 4, 7, 8.
  U64x4 first = (U64x4)_mm256_unpacklo_epi32((__m256i)weak, (__m256i)prefix);
  U64x4 second = (U64x4)_mm256_unpackhi_epi32((__m256i)weak, (__m256i)prefix);
  mix_key(first);
  mix_key(second);
  // In window order: the low halves of both, then the high halves.
  low = (U64x4)_mm256_permute2x128_si256((__m256i)first, (__m256i)second, 0x20);
  high = (U64x4)_mm256_permute2x128_si256((__m256i)first, (__m256i)second, 0x31);
}

// As keys_of_next_eight_avx2, the eight keys in one vector of 64-bit lanes
// in window order, their finaliser's multiply one instruction (AVX-512DQ)
// where AVX2 has none and takes three 32-bit multiplies and their shifts.
__attribute__((target("avx512f,avx512dq,avx512vl,avx512bw"))) inline U64x8 keys_of_next_eight_avx512(
    RollingChecksum& checksum, const std::uint8_t* window, std::uint32_t length, bool fingerprinted) noexcept {
  U32x8 weak, prefix;
  halves_of_next_eight(checksum, window, length, fingerprinted, weak, prefix);
  U64x8 key = (__builtin_convertvector(prefix, U64x8) << 32) | __builtin_convertvector(weak, U64x8);
  mix_key(key);
  return key;
}

}  // namespace varnick::lanes

#endif
