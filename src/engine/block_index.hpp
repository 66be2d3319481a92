// The index of the source's blocks: each block of `block_size` bytes (the last
// one possibly shorter) under its key (weak checksum and first bytes),
// confirmed by its MD5 digest. What the scan asks of it: a window's key,
// prefetches of what a probe of that key will read, the probe, and the
// confirmation by digest. The layout is BlockTable's (block_table.hpp).
#pragma once

#include <cstdint>
#include <utility>

#include "block_table.hpp"
#include "varnick/engine.hpp"
#include "varnick/signature.hpp"

namespace varnick {

// A finished index, read by any number of threads at once. Made by
// build_block_index; a default one holds no block.
class BlockIndex {
 public:
  BlockIndex() noexcept = default;
  explicit BlockIndex(BlockTable table) noexcept : table_(std::move(table)) {}
  BlockIndex(BlockIndex&&) noexcept = default;
  BlockIndex& operator=(BlockIndex&&) noexcept = default;

  // Blocks read from the source, every one counted once.
  std::uint64_t block_count() const noexcept { return table_.block_count(); }
  bool empty() const noexcept { return block_count() == 0; }
  // Blocks kept: those whose bytes differ from every earlier block.
  std::uint64_t distinct_blocks() const noexcept { return table_.distinct_blocks(); }
  // Bytes of memory mapped for the filter, the table and the blocks.
  std::size_t memory_bytes() const noexcept { return table_.memory_bytes(); }
  // Whether keys take the fingerprint of a window's first bytes (an index
  // built from a signature) rather than those bytes: for
  // Kernels::keys_of_next_eight.
  bool keyed_by_fingerprints() const noexcept { return table_.keyed_by_fingerprints(); }

  // The key of the `length`-byte window at `window`, whose weak checksum is
  // `weak_hash`: what every other call takes.
  std::uint64_t key_of(std::uint32_t weak_hash, const std::uint8_t* window, std::uint32_t length) const noexcept {
    return table_.key_of(weak_hash, window, length);
  }

  // Start loading the filter word that a probe of `key` tests first, and
  // the table's bucket that it reads next (for a key the filter admits), so
  // that probes a few positions apart overlap their cache misses.
  void prefetch_filter(std::uint64_t key) const noexcept { table_.prefetch_filter(key); }
  void prefetch_bucket(std::uint64_t key) const noexcept { table_.prefetch_bucket(key); }

  // Bit i set when the filter admits keys[i], for i below `count` (at most
  // 64); a key it turns away has no block. All that is tested of nearly
  // every window that matches nothing. Cost: one filter word per key,
  // usually in cache.
  std::uint64_t filter_admits_each(const std::uint64_t* keys, std::uint32_t count) const noexcept {
    return table_.filter_admits_each(keys, count);
  }
  // With `checksum` the state of the `length`-byte window at `window`
  // (length at least kShortestEightsWindow): rolls it on over the next
  // kScanBatch windows, writing their keys to made[0..kScanBatch) and
  // prefetching their filter words, and returns filter_admits_each of
  // tested[0..kScanBatch), which must not overlap `made`
  // (Kernels::scan_batch): the scan's step through windows that match
  // nothing, in one call.
  std::uint64_t scan_batch(RollingChecksum& checksum, const std::uint8_t* window, std::uint32_t length,
                           std::uint64_t* made, const std::uint64_t* tested) const noexcept {
    return table_.scan_batch(checksum, window, length, made, tested);
  }
  // False when no block has `key`; true when one may (the filter and a
  // bucket's tag agree). Computes no digest.
  bool probe(std::uint64_t key) const noexcept { return table_.probe(key); }

  // The source block whose bytes equal the `length` bytes at `window`, whose
  // key is `key`; of several equal blocks the one at the lowest offset. Null
  // when there is none. `digest`, when given, is the window's MD5 (16
  // bytes; then `window` is not read), for windows digested several at a
  // time; else at most one digest is computed, and none unless a block has
  // the key, read through `pages` where given. The pointer stays valid
  // while the index lives.
  const SourceBlock* confirm(std::uint64_t key, const std::uint8_t* window, std::uint32_t length,
                             const std::uint8_t* digest = nullptr, SourcePages* pages = nullptr) const noexcept {
    return table_.confirm(key, window, length, digest, pages);
  }

  // True when the whole block at `offset` (a multiple of the block length
  // `length`) is the first block of the source with its bytes: then a
  // window with the same bytes finds exactly this block, and a byte
  // comparison with the source can stand in for a lookup.
  bool is_first_whole_block(std::uint64_t offset, std::uint32_t length) const noexcept {
    return table_.is_first_whole_block(offset, length);
  }

 private:
  BlockTable table_;
};

// Reads `source` once, front to back, and indexes each of its blocks of
// `block_size` bytes (1..kMaxBlockSize; the last one possibly shorter). When
// the source offers shared reads, the index reads it again for digests it
// makes later, so the source must outlive the index's use. A source that is
// not open gives an empty index; a read that fails part-way keeps the blocks
// read before it. Throws Failure for too many distinct blocks or a raised
// cancel flag, std::bad_alloc when memory runs out. Cost: one weak checksum
// and one MD5 digest per block, reads of about 1 MiB.
BlockIndex build_block_index(Input& source, std::uint32_t block_size, const DiffOptions& options = {});

// An index of a signature's blocks, read in batches, that finds the same
// blocks as an index built from the source it describes; keyed by
// fingerprints, every digest given. Throws Failure with cannot_read (naming
// the signature) when it delivers fewer blocks than its size promises,
// too_many_blocks, cancelled; std::bad_alloc. Cost: one insert per block, no
// digest.
BlockIndex build_block_index(SignatureSource& signature, const DiffOptions& options = {});

}  // namespace varnick
