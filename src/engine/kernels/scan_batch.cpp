// The scan's step through a run of windows that match nothing, fused: the
// keys of the next kScanBatch windows, each prefetching its filter word,
// and the filter's test of a batch of keys made earlier. Apart, the keys
// went through memory between the kernel that made them and the loop that
// prefetched their words, and a batch took five calls through the table;
// fused, a key's word address is computed in its lane and the batch is one
// call.
#include "kernels/filter_lanes.hpp"
#include "kernels/formulas.hpp"
#include "kernels/kernels.hpp"
#include "kernels/key_lanes.hpp"
#include "kernels/prefetch.hpp"

namespace varnick {

std::uint64_t scan_batch_portable(RollingChecksum& checksum, const std::uint8_t* window, std::uint32_t length,
                                  bool fingerprinted, std::uint64_t* made, const std::uint64_t* filter,
                                  unsigned shift, const std::uint64_t* tested) noexcept {
  for (std::uint32_t i = 0; i < kScanBatch; i += 8) {
    keys_of_next_eight_portable(checksum, window + i, length, fingerprinted, made + i);
    for (std::uint32_t j = i; j < i + 8; ++j) prefetch_line(filter + filter_word(made[j], shift));
  }
  return filter_holds_each_portable(filter, shift, tested, kScanBatch);
}

#if defined(__x86_64__) && defined(__GNUC__)

namespace {

template <bool kFingerprinted>
__attribute__((target("avx2"))) inline std::uint64_t scan_batch_avx2_keyed(
    RollingChecksum& checksum, const std::uint8_t* window, std::uint32_t length, std::uint64_t* made,
    const std::uint64_t* filter, unsigned shift, const std::uint64_t* tested) noexcept {
  const auto base = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(filter));
  for (std::uint32_t i = 0; i < kScanBatch; i += 8) {
    lanes::U64x4 low, high;
    lanes::keys_of_next_eight_avx2(checksum, window + i, length, kFingerprinted, low, high);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(made + i), (__m256i)low);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(made + i + 4), (__m256i)high);
    const lanes::U64x4 low_address = base + ((low >> shift) << 3);
    const lanes::U64x4 high_address = base + ((high >> shift) << 3);
    for (int j = 0; j < 4; ++j) prefetch_line(reinterpret_cast<const void*>(low_address[j]));
    for (int j = 0; j < 4; ++j) prefetch_line(reinterpret_cast<const void*>(high_address[j]));
  }
  std::uint64_t held = 0;
  for (std::uint32_t i = 0; i < kScanBatch; i += 4) held |= lanes::holds_four(filter, shift, tested + i) << i;
  return held;
}

template <bool kFingerprinted>
__attribute__((target("avx512f,avx512dq,avx512vl,avx512bw"))) inline std::uint64_t scan_batch_avx512_keyed(
    RollingChecksum& checksum, const std::uint8_t* window, std::uint32_t length, std::uint64_t* made,
    const std::uint64_t* filter, unsigned shift, const std::uint64_t* tested) noexcept {
  const auto base = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(filter));
  std::uint64_t held = 0;
  for (std::uint32_t i = 0; i < kScanBatch; i += 8) {
    const lanes::U64x8 key = lanes::keys_of_next_eight_avx512(checksum, window + i, length, kFingerprinted);
    _mm512_storeu_si512(made + i, (__m512i)key);
    const lanes::U64x8 address = base + ((key >> shift) << 3);
    for (int j = 0; j < 8; ++j) prefetch_line(reinterpret_cast<const void*>(address[j]));
    // The test of the batch made earlier, a gather per eight keys made, so
    // that the gathers' loads overlap the keys' arithmetic.
    held |= lanes::holds_eight(filter, shift, tested + i, 0xFF) << i;
  }
  return held;
}

}  // namespace

__attribute__((target("avx2"))) std::uint64_t scan_batch_avx2(RollingChecksum& checksum, const std::uint8_t* window,
                                                              std::uint32_t length, bool fingerprinted,
                                                              std::uint64_t* made, const std::uint64_t* filter,
                                                              unsigned shift, const std::uint64_t* tested) noexcept {
  return fingerprinted ? scan_batch_avx2_keyed<true>(checksum, window, length, made, filter, shift, tested)
                       : scan_batch_avx2_keyed<false>(checksum, window, length, made, filter, shift, tested);
}

__attribute__((target("avx512f,avx512dq,avx512vl,avx512bw"))) std::uint64_t scan_batch_avx512(
    RollingChecksum& checksum, const std::uint8_t* window, std::uint32_t length, bool fingerprinted,
    std::uint64_t* made, const std::uint64_t* filter, unsigned shift, const std::uint64_t* tested) noexcept {
  return fingerprinted ? scan_batch_avx512_keyed<true>(checksum, window, length, made, filter, shift, tested)
                       : scan_batch_avx512_keyed<false>(checksum, window, length, made, filter, shift, tested);
}

#endif

}  // namespace varnick
