// A 64-bit offset kept as two 32-bit halves: aligned to 4 bytes, not 8, so
// that the records that hold one beside 32-bit fields pack without padding
// (the index's blocks at 24 bytes, the scan's matches at 12).
#pragma once

#include <cstdint>

namespace varnick {

struct SplitOffset {
  std::uint32_t half[2];

  static SplitOffset of(std::uint64_t offset) noexcept {
    return SplitOffset{{static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(offset >> 32)}};
  }
  std::uint64_t value() const noexcept { return (std::uint64_t{half[1]} << 32) | half[0]; }
};
static_assert(alignof(SplitOffset) == 4 && sizeof(SplitOffset) == 8);

}  // namespace varnick
