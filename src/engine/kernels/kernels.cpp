#include "kernels/kernels.hpp"

#include "kernels/tag_slots.hpp"
#include "kernels/weak_sums.hpp"

namespace varnick {

const Kernels kPortableKernels = {
    "portable", keys_of_next_eight_portable, filter_holds_each_portable, scan_batch_portable, digest_blocks_in_fours,
    tag_slots_portable, add_bytes_portable,
};

#if defined(__x86_64__) && defined(__GNUC__)
const Kernels kSse2Kernels = {
    "sse2", keys_of_next_eight_portable, filter_holds_each_portable, scan_batch_portable, digest_blocks_in_fours,
    tag_slots_sse2, add_bytes_sse2,
};
const Kernels kAvx2Kernels = {
    "avx2", keys_of_next_eight_avx2, filter_holds_each_avx2, scan_batch_avx2, digest_blocks_in_eights_avx2,
    tag_slots_sse2, add_bytes_sse2,
};
// The digests stay AVX2's eight lanes: MD5 is a chain of dependent steps
// per lane, and sixteen lanes would need sixteen blocks looked up together.
const Kernels kAvx512Kernels = {
    "avx512", keys_of_next_eight_avx512, filter_holds_each_avx512, scan_batch_avx512, digest_blocks_in_eights_avx2,
    tag_slots_sse2, add_bytes_sse2,
};
#endif

namespace {

#if defined(__x86_64__) && defined(__GNUC__)
// The one check of the processor (and of the system, which must save the
// vector registers' upper halves: __builtin_cpu_supports asks it too).
bool has_avx2() noexcept {
  __builtin_cpu_init();  // may run before the library's own constructors
  return __builtin_cpu_supports("avx2");
}
bool has_avx512() noexcept {
  __builtin_cpu_init();
  return has_avx2() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw");
}
#endif

const Kernels& choose() noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
  return has_avx512() ? kAvx512Kernels : has_avx2() ? kAvx2Kernels : kSse2Kernels;
#else
  return kPortableKernels;
#endif
}

}  // namespace

const Kernels& kernels() noexcept {
  static const Kernels& chosen = choose();
  return chosen;
}

bool internal::can_run([[maybe_unused]] const Kernels& table) noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
  if (&table == &kAvx2Kernels) return has_avx2();
  if (&table == &kAvx512Kernels) return has_avx512();
#endif
  return true;
}

}  // namespace varnick
