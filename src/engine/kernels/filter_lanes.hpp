// The filter's test of four or eight keys in vector lanes, one gather of
// their words: inline, for the filter's batch (filter_batch.cpp) and the
// scan's fused batch (scan_batch.cpp).
#pragma once

#include <cstdint>
#include <cstring>

#include "kernels/formulas.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

namespace varnick::lanes {

typedef std::uint64_t U64x4 __attribute__((vector_size(32)));
typedef std::uint64_t U64x8 __attribute__((vector_size(64)));

// Bit i set when the filter holds keys[i], for i below 4: one gather.
__attribute__((target("avx2"))) inline std::uint64_t holds_four(const std::uint64_t* filter, unsigned shift,
                                                                const std::uint64_t* keys) noexcept {
  U64x4 key;
  std::memcpy(&key, keys, sizeof key);
  U64x4 word, bits;
  filter_word_of(key, shift, word);
  filter_bits_of(key, bits);
  const auto loaded = (U64x4)_mm256_i64gather_epi64(reinterpret_cast<const long long*>(filter), (__m256i)word, 8);
  const auto all_set = (__m256i)((loaded & bits) == bits);
  return static_cast<std::uint64_t>(_mm256_movemask_pd(_mm256_castsi256_pd(all_set)));
}

// Bit i set when the filter holds keys[i], for i below 8 of the keys
// `present` marks (the others read as key 0): one gather, one compare
// into a mask.
__attribute__((target("avx512f,avx512dq,avx512vl,avx512bw"))) inline std::uint64_t holds_eight(
    const std::uint64_t* filter, unsigned shift, const std::uint64_t* keys, __mmask8 present) noexcept {
  const auto key = (U64x8)_mm512_maskz_loadu_epi64(present, keys);
  U64x8 word, bits;
  filter_word_of(key, shift, word);
  filter_bits_of(key, bits);
  // The masked gather with a zero start: GCC 12's plain one warns of its
  // own undefined start value.
  const auto loaded = (U64x8)_mm512_mask_i64gather_epi64(_mm512_setzero_si512(), 0xFF, (__m512i)word, filter, 8);
  return _mm512_mask_cmpeq_epi64_mask(present, (__m512i)(loaded & bits), (__m512i)bits);
}

}  // namespace varnick::lanes

#endif
