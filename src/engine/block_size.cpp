#include "varnick/block_size.hpp"

namespace varnick {

namespace {

// Small enough to find short edits, large enough to keep the index at about
// eight million blocks: a source up to 512 MiB gets 64-byte blocks.
constexpr std::uint64_t kMinDefaultBlockSize = 64;
constexpr std::uint64_t kMaxWholeBlocks = std::uint64_t{1} << 23;
// For an empty source the length does not matter; a page is a fair guess.
constexpr std::int32_t kEmptySourceBlockSize = 4096;

}  // namespace

std::int32_t default_block_size(std::uint64_t source_size) noexcept {
  if (source_size == 0) return kEmptySourceBlockSize;
  std::uint64_t block_size = kMinDefaultBlockSize;
  while (source_size / block_size > kMaxWholeBlocks && block_size < std::uint64_t{kMaxBlockSize}) block_size *= 2;
  return static_cast<std::int32_t>(block_size);
}

}  // namespace varnick
