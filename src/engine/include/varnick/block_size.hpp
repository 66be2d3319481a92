// The block length: its bounds and the default chosen from the source's size.
#pragma once

#include <cstdint>

namespace varnick {

// The largest block length the engine accepts. Above it the scan's buffer
// (8192 blocks, capped at 128 MiB) would no longer hold two blocks, and the
// chunks would crawl or stop advancing.
inline constexpr std::int32_t kMaxBlockSize = 1 << 26;

// True for 1..kMaxBlockSize. A requested length of 0 means "choose".
constexpr bool is_valid_block_size(std::int64_t block_size) noexcept {
  return block_size >= 1 && block_size <= kMaxBlockSize;
}

// The smallest power of two, at least 64, for which a source of
// `source_size` bytes holds at most 2^23 whole blocks, capped at
// kMaxBlockSize; 4096 for an empty source (or one whose size is unknown).
std::int32_t default_block_size(std::uint64_t source_size) noexcept;

}  // namespace varnick
