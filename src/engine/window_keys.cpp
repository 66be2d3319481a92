#include "window_keys.hpp"

#include "block_index.hpp"
#include "varnick/signature.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace varnick {

#if defined(__x86_64__) && defined(__GNUC__)

namespace {

// Prefix sums of eight 32-bit lanes, modulo 2^32.
__attribute__((target("avx2"))) inline __m256i prefix_sums(__m256i x) noexcept {
  x = _mm256_add_epi32(x, _mm256_slli_si256(x, 4));
  x = _mm256_add_epi32(x, _mm256_slli_si256(x, 8));
  // Each half now holds its own sums: carry the low half's total up.
  const __m256i low_total = _mm256_shuffle_epi32(x, _MM_SHUFFLE(3, 3, 3, 3));
  return _mm256_add_epi32(x, _mm256_permute2x128_si256(low_total, low_total, 0x08));
}

// BlockIndex::mix on four 64-bit lanes, each (prefix << 32) | weak.
__attribute__((target("avx2"))) inline __m256i mix_lanes(__m256i key) noexcept {
  const __m256i low_multiplier = _mm256_set1_epi64x(static_cast<std::int64_t>(kKeyMultiplier & 0xFFFFFFFFu));
  const __m256i high_multiplier = _mm256_set1_epi64x(static_cast<std::int64_t>(kKeyMultiplier >> 32));
  key = _mm256_xor_si256(key, _mm256_srli_epi64(key, 33));
  // The low 64 bits of key * multiplier, from 32-bit halves.
  const __m256i low = _mm256_mul_epu32(key, low_multiplier);
  const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(key, 32), low_multiplier),
                                         _mm256_mul_epu32(key, high_multiplier));
  key = _mm256_add_epi64(low, _mm256_slli_epi64(cross, 32));
  key = _mm256_xor_si256(key, _mm256_srli_epi64(key, 33));
  // A low half of 0 becomes 1: 0 marks a free slot.
  const __m256i zero_low = _mm256_and_si256(_mm256_cmpeq_epi32(key, _mm256_setzero_si256()), _mm256_set1_epi64x(1));
  return _mm256_or_si256(key, zero_low);
}

__attribute__((target("avx2"))) void keys_of_next_eight_avx2(RollingChecksum& checksum, const std::uint8_t* window,
                                                             std::uint32_t length, bool fingerprinted,
                                                             std::uint64_t keys[8]) noexcept {
  // Step j (1..8) takes out window[j - 1] and takes in window[length + j - 1].
  const __m256i out = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(window)));
  const __m256i in = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(window + length)));
  const __m256i s1 = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(checksum.s1)),
                                      prefix_sums(_mm256_sub_epi32(in, out)));
  const __m256i leaving = _mm256_mullo_epi32(_mm256_set1_epi32(static_cast<int>(checksum.count)),
                                             _mm256_add_epi32(out, _mm256_set1_epi32(static_cast<int>(CHAR_OFFSET))));
  const __m256i s2 = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(checksum.s2)),
                                      prefix_sums(_mm256_sub_epi32(s1, leaving)));
  const __m256i weak =
      _mm256_or_si256(_mm256_slli_epi32(s2, 16), _mm256_and_si256(s1, _mm256_set1_epi32(0xFFFF)));
  // The first four bytes of windows 1..8: bytes j..j+3 after `window`.
  const __m256i bytes = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(window + 1)));
  __m256i prefix = _mm256_shuffle_epi8(
      bytes, _mm256_setr_epi8(0, 1, 2, 3, 1, 2, 3, 4, 2, 3, 4, 5, 3, 4, 5, 6, 4, 5, 6, 7, 5, 6, 7, 8, 6, 7, 8, 9, 7, 8,
                              9, 10));
  if (fingerprinted) {
    prefix = _mm256_srli_epi32(
        _mm256_mullo_epi32(prefix, _mm256_set1_epi32(static_cast<int>(kFingerprintMultiplier))), 16);
  }
  // Lanes of 64 bits, (prefix << 32) | weak: windows 1, 2, 5, 6 and 3, 4, 7, 8.
  const __m256i first = mix_lanes(_mm256_unpacklo_epi32(weak, prefix));
  const __m256i second = mix_lanes(_mm256_unpackhi_epi32(weak, prefix));
  // In window order: the low halves of both, then the high halves.
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(keys), _mm256_permute2x128_si256(first, second, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(keys + 4), _mm256_permute2x128_si256(first, second, 0x31));
  checksum.s1 = static_cast<std::uint32_t>(_mm256_extract_epi32(s1, 7));
  checksum.s2 = static_cast<std::uint32_t>(_mm256_extract_epi32(s2, 7));
}

}  // namespace

bool have_eight_keys() noexcept { return __builtin_cpu_supports("avx2"); }

void keys_of_next_eight(RollingChecksum& checksum, const std::uint8_t* window, std::uint32_t length,
                        bool fingerprinted, std::uint64_t keys[8]) noexcept {
  keys_of_next_eight_avx2(checksum, window, length, fingerprinted, keys);
}

#else

bool have_eight_keys() noexcept { return false; }

void keys_of_next_eight(RollingChecksum&, const std::uint8_t*, std::uint32_t, bool, std::uint64_t*) noexcept {}

#endif

}  // namespace varnick
