// The index filter's test of a batch of keys: the scan tests kProbeBatch
// windows' keys at once, and with AVX2 four filter words come in one
// gather, with AVX-512 eight.
#include <cstring>

#include "kernels/formulas.hpp"
#include "kernels/kernels.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace varnick {

std::uint64_t filter_holds_each_portable(const std::uint64_t* filter, unsigned shift, const std::uint64_t* keys,
                                         std::uint32_t count) noexcept {
  std::uint64_t held = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t bits = filter_bits(keys[i]);
    held |= std::uint64_t{(filter[filter_word(keys[i], shift)] & bits) == bits} << i;
  }
  return held;
}

#if defined(__x86_64__) && defined(__GNUC__)

namespace {

typedef std::uint64_t U64x4 __attribute__((vector_size(32)));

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

}  // namespace

__attribute__((target("avx2"))) std::uint64_t filter_holds_each_avx2(const std::uint64_t* filter, unsigned shift,
                                                                     const std::uint64_t* keys,
                                                                     std::uint32_t count) noexcept {
  std::uint64_t held = 0;
  const std::uint32_t whole = count / 4 * 4;
  for (std::uint32_t i = 0; i < whole; i += 4) held |= holds_four(filter, shift, keys + i) << i;
  // The scan's batches are whole fours. The rest, padded with key 0 (whose
  // word is in every filter), and its answers for the padding dropped.
  if (whole != count) {
    std::uint64_t rest[4] = {};
    std::memcpy(rest, keys + whole, (count - whole) * sizeof *keys);
    held |= (holds_four(filter, shift, rest) & ((std::uint64_t{1} << (count - whole)) - 1)) << whole;
  }
  return held;
}

namespace {

typedef std::uint64_t U64x8 __attribute__((vector_size(64)));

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

}  // namespace

__attribute__((target("avx512f,avx512dq,avx512vl,avx512bw"))) std::uint64_t filter_holds_each_avx512(
    const std::uint64_t* filter, unsigned shift, const std::uint64_t* keys, std::uint32_t count) noexcept {
  std::uint64_t held = 0;
  const std::uint32_t whole = count / 8 * 8;
  for (std::uint32_t i = 0; i < whole; i += 8) held |= holds_eight(filter, shift, keys + i, 0xFF) << i;
  if (whole != count) {
    held |= holds_eight(filter, shift, keys + whole, static_cast<__mmask8>((1u << (count - whole)) - 1)) << whole;
  }
  return held;
}

#endif

}  // namespace varnick
