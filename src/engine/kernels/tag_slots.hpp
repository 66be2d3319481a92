// Which of a bucket's eight tags equal a key's: the compare that answers
// nearly every probe of the index. Once per probe, so it is inline and
// picked when compiled (SSE2 is part of every x86-64): a call through the
// kernels' table would cost more than the compare.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace varnick {

inline constexpr std::uint32_t kTagSlots = 8;

// Bit i set when tags[i] equals `tag`, for i below kTagSlots.
inline std::uint32_t tag_slots_portable(const std::uint32_t* tags, std::uint32_t tag) noexcept {
  std::uint32_t mask = 0;
  for (std::uint32_t slot = 0; slot < kTagSlots; ++slot) mask |= std::uint32_t{tags[slot] == tag} << slot;
  return mask;
}

#if defined(__SSE2__)
// As tag_slots_portable, `tags` 16-byte aligned: two vector compares.
inline std::uint32_t tag_slots_sse2(const std::uint32_t* tags, std::uint32_t tag) noexcept {
  const __m128i wanted = _mm_set1_epi32(static_cast<int>(tag));
  const auto* lanes = reinterpret_cast<const __m128i*>(tags);
  const int low = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_load_si128(lanes), wanted)));
  const int high = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_load_si128(lanes + 1), wanted)));
  return static_cast<std::uint32_t>(low | (high << 4));
}
#endif

// The version this build runs.
inline std::uint32_t tag_slots(const std::uint32_t* tags, std::uint32_t tag) noexcept {
#if defined(__SSE2__)
  return tag_slots_sse2(tags, tag);
#else
  return tag_slots_portable(tags, tag);
#endif
}

}  // namespace varnick
