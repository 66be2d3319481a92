// The index filter's test of a batch of keys: the scan tests kProbeBatch
// windows' keys at once, and with AVX2 four filter words come in one
// gather.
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

#endif

}  // namespace varnick
