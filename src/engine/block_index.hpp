// The index of the source's blocks: each block of `block_size` bytes (the last
// one possibly shorter) under its weak checksum, confirmed by its MD5 digest.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "block_digest.hpp"

namespace varnick {

// The largest block length the engine accepts. Above it the scan's buffer
// (8192 blocks, capped at 128 MiB) would no longer hold two blocks, and the
// chunks would crawl or stop advancing.
inline constexpr std::int32_t kMaxBlockSize = 1 << 26;

struct SourceBlock {
  StrongHash strong_hash;  // raw MD5 of the block's bytes
  std::uint64_t offset;    // of the block's first byte in the source
};

// Maps a weak hash to the source blocks that carry it, in ascending offset.
// Filled once by build_block_index, then only read by lookup_block.
class BlockIndex {
 public:
  // Blocks read from the source, every one counted once.
  std::uint64_t block_count() const noexcept { return block_count_; }
  bool empty() const noexcept { return block_count_ == 0; }

 private:
  friend void build_block_index(BlockIndex&, const std::string&, std::int32_t);
  friend const SourceBlock* lookup_block(const BlockIndex&, std::uint32_t, const std::uint8_t*,
                                         std::uint32_t) noexcept;

  std::unordered_map<std::uint32_t, std::vector<SourceBlock>> buckets_;
  std::uint64_t block_count_ = 0;
};

// Reads the source at `source_path` once and adds each of its blocks to
// `index`. A source that cannot be opened leaves the index unchanged and is
// not an error; a read that fails part-way keeps the blocks read before it.
// Throws std::invalid_argument ("block_size must be greater than zero.") for
// a zero block_size before opening anything, std::length_error for a negative
// one once the source is open, std::bad_alloc when memory runs out.
void build_block_index(BlockIndex& index, const std::string& source_path, std::int32_t block_size);

// The source block whose bytes equal the `length` bytes at `window`, found
// through `weak_hash`, the window's weak checksum; of several equal blocks the
// one at the lowest offset. Null when there is none. Computes at most one
// digest, and none when no block carries `weak_hash`. The pointer stays valid
// while the index is neither modified nor destroyed.
const SourceBlock* lookup_block(const BlockIndex& index, std::uint32_t weak_hash,
                                const std::uint8_t* window, std::uint32_t length) noexcept;

}  // namespace varnick
