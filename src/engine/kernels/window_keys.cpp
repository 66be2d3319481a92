// The index keys of the windows that follow a window, eight at a time: the
// rolling checksum's eight steps, and each window's key. The scan of a
// target unlike its source computes one key per byte, and this is most of
// that work; with AVX2 the steps are prefix sums and the key's finaliser
// runs in vector lanes, with AVX-512 all eight in one vector (key_lanes.hpp).
#include <cstring>

#include "kernels/formulas.hpp"
#include "kernels/kernels.hpp"
#include "kernels/key_lanes.hpp"

namespace varnick {

void keys_of_next_eight_portable(RollingChecksum& checksum, const std::uint8_t* window, std::uint32_t length,
                                 bool fingerprinted, std::uint64_t keys[8]) noexcept {
  for (std::uint32_t j = 1; j <= 8; ++j) {
    checksum.rotate(window[j - 1], window[length + j - 1]);
    keys[j - 1] = key_of(checksum.weak_hash(), window_key_prefix(window + j, length, fingerprinted));
  }
}

#if defined(__x86_64__) && defined(__GNUC__)

__attribute__((target("avx2"))) void keys_of_next_eight_avx2(RollingChecksum& checksum, const std::uint8_t* window,
                                                             std::uint32_t length, bool fingerprinted,
                                                             std::uint64_t keys[8]) noexcept {
  lanes::U64x4 low, high;
  lanes::keys_of_next_eight_avx2(checksum, window, length, fingerprinted, low, high);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(keys), (__m256i)low);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(keys + 4), (__m256i)high);
}

__attribute__((target("avx512f,avx512dq,avx512vl,avx512bw"))) void keys_of_next_eight_avx512(
    RollingChecksum& checksum, const std::uint8_t* window, std::uint32_t length, bool fingerprinted,
    std::uint64_t keys[8]) noexcept {
  _mm512_storeu_si512(keys, (__m512i)lanes::keys_of_next_eight_avx512(checksum, window, length, fingerprinted));
}

#endif

}  // namespace varnick
