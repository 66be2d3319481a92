// The index filter's test of a batch of keys: the scan tests kProbeBatch
// windows' keys at once, and with AVX2 four filter words come in one
// gather, with AVX-512 eight (filter_lanes.hpp).
#include <cstring>

#include "kernels/formulas.hpp"
#include "kernels/filter_lanes.hpp"
#include "kernels/kernels.hpp"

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

__attribute__((target("avx2"))) std::uint64_t filter_holds_each_avx2(const std::uint64_t* filter, unsigned shift,
                                                                     const std::uint64_t* keys,
                                                                     std::uint32_t count) noexcept {
  std::uint64_t held = 0;
  const std::uint32_t whole = count / 4 * 4;
  for (std::uint32_t i = 0; i < whole; i += 4) held |= lanes::holds_four(filter, shift, keys + i) << i;
  // The scan's batches are whole fours. The rest, padded with key 0 (whose
  // word is in every filter), and its answers for the padding dropped.
  if (whole != count) {
    std::uint64_t rest[4] = {};
    std::memcpy(rest, keys + whole, (count - whole) * sizeof *keys);
    held |= (lanes::holds_four(filter, shift, rest) & ((std::uint64_t{1} << (count - whole)) - 1)) << whole;
  }
  return held;
}

__attribute__((target("avx512f,avx512dq,avx512vl,avx512bw"))) std::uint64_t filter_holds_each_avx512(
    const std::uint64_t* filter, unsigned shift, const std::uint64_t* keys, std::uint32_t count) noexcept {
  std::uint64_t held = 0;
  const std::uint32_t whole = count / 8 * 8;
  for (std::uint32_t i = 0; i < whole; i += 8) held |= lanes::holds_eight(filter, shift, keys + i, 0xFF) << i;
  if (whole != count) {
    held |= lanes::holds_eight(filter, shift, keys + whole, static_cast<__mmask8>((1u << (count - whole)) - 1)) << whole;
  }
  return held;
}

#endif

}  // namespace varnick
