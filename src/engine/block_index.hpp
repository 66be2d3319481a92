// The index of the source's blocks: each block of `block_size` bytes (the last
// one possibly shorter) under its weak checksum, confirmed by its MD5 digest.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "block_digest.hpp"
#include "key_sharers.hpp"
#include "mapped_array.hpp"
#include "varnick/engine.hpp"
#include "varnick/signature.hpp"

namespace varnick {

// Starts loading the cache line at `address`. The empty asm statement keeps
// the address computed: GCC 12 deleted the prefetches of the scan, whose
// addresses come through a helper with a branch and a loop, and with them
// most of the scan's speed on large sources.
inline void prefetch_line(const void* address) noexcept {
  asm volatile("" : : "r"(address));
  __builtin_prefetch(address);
}

class ThreadPool;

// The multiplier of the index's key finaliser (BlockIndex::mix), which the
// scan's vector form of it shares.
inline constexpr std::uint64_t kKeyMultiplier = 0xff51afd7ed558ccdULL;

// A block the index holds. Its offset is kept in two 32-bit halves, so that
// the index's records pack at 28 bytes: at eight million blocks, 32 MiB less
// than with an 8-byte-aligned offset.
struct SourceBlock {
  StrongHash strong_hash;  // raw MD5 of the block's bytes
  std::uint32_t offset_half[2];

  // Of the block's first byte in the source.
  std::uint64_t offset() const noexcept { return (std::uint64_t{offset_half[1]} << 32) | offset_half[0]; }
  void set_offset(std::uint64_t offset) noexcept {
    offset_half[0] = static_cast<std::uint32_t>(offset);
    offset_half[1] = static_cast<std::uint32_t>(offset >> 32);
  }
};
static_assert(alignof(SourceBlock) == 4 && sizeof(SourceBlock) == 24);

// Finds source blocks by weak hash and digest. Filled once by
// build_block_index (on several threads, a shard each), then read by
// lookup_block from any number of threads; the only thing a lookup writes is
// a block's digest when it is first needed, a cache that every writer fills
// with the same bytes.
//
// Layout, chosen for a scan that probes once per target byte at random:
// - a filter of sixteen bits per block: three bits of one 64-bit word per
//   key. At 16 MiB for eight million blocks it stays in the processor's
//   cache, and turns away about 99 of 100 windows that match nothing before
//   they reach the table, whose lines come from main memory: at eight
//   million blocks that took the scan of unrelated data from 20 MB/s to
//   about 100 (8 bits per block gave 85);
// - a flat table of 64-byte buckets, each with eight 32-bit tags (a hash of
//   the weak hash and the block's first four bytes; 0 marks a free slot) and
//   the eight blocks' numbers, so that one cache line and one vector compare
//   answer nearly every probe; a full bucket spills into the next one;
// - the blocks (digest, offset, the key's high half: 28 bytes), in
//   ascending offset, read only when a tag agrees; the digest is made only
//   when a key is shared or a lookup reaches the block;
// - one block per key in the buckets, the first with it; later blocks with
//   the key and other bytes go to a table by key and digest (KeySharers),
//   so that a window or an insert costs the same however many blocks share
//   its key;
// - a bit per source block, set for the first block with its bytes, which
//   lets the scan compare bytes after a match instead of looking up.
// The first four bytes are an exact pre-check: equal blocks always pass it,
// and on unrelated data it turns away nearly every window whose weak hash
// alone would have cost a digest (about one position in ten at 64-byte
// blocks and eight million keys, since the weak hash's low half varies
// little). A block whose key and digest equal an earlier block's is not
// stored: lookups return the lowest offset, so it would never be returned;
// hence the blocks stored under one key have different digests, and a
// window's digest finds the only one that can answer.
// About 42 bytes per source block in all (41.6 measured at 8M blocks, in 64
// shards).
class BlockIndex {
 public:
  BlockIndex() noexcept = default;
  BlockIndex(const BlockIndex&) = delete;
  BlockIndex& operator=(const BlockIndex&) = delete;

  // Blocks read from the source, every one counted once.
  std::uint64_t block_count() const noexcept { return block_count_; }
  bool empty() const noexcept { return block_count_ == 0; }
  // Blocks kept: those whose bytes differ from every earlier block.
  std::uint64_t distinct_blocks() const noexcept {
    std::uint64_t stored = 0;
    for (std::uint32_t s = 0; s < shard_count_; ++s) stored += shards_[s].stored;
    return stored;
  }
  // Bytes of memory mapped for the table and the blocks.
  std::size_t memory_bytes() const noexcept {
    std::size_t bytes = filter_.mapped_bytes();
    bytes += bucket_store_.mapped_bytes() + block_store_.mapped_bytes() + first_.mapped_bytes();
    for (std::uint32_t s = 0; s < shard_count_; ++s) {
      bytes += shards_[s].buckets.own_bytes() + shards_[s].blocks.own_bytes() + shards_[s].sharers.memory_bytes();
    }
    return bytes;
  }

  // The key the index files a window under, for prefetch_keyed and
  // lookup_keyed_block: computed once for both.
  std::uint64_t key_of(std::uint32_t weak_hash, const std::uint8_t* window, std::uint32_t length) const noexcept {
    return mix(weak_hash, key_prefix(window, length));
  }
  // Whether key_prefix is the fingerprint of a window's first bytes (an
  // index built from a signature) rather than those bytes.
  bool keyed_by_fingerprints() const noexcept { return fingerprinted_; }
  // Starts loading the filter word that a lookup of this key will test, so
  // that tests a few positions apart overlap their cache misses.
  void prefetch_keyed(std::uint64_t key) const noexcept {
    if (filter_.size() != 0) prefetch_line(&filter_[filter_word(key)]);
  }

  // Bit i set when the filter admits keys[i], for i below `count` (at most
  // 64): filter_admits for a batch of keys, with vector gathers where the
  // processor has them.
  std::uint64_t filter_admits_each(const std::uint64_t* keys, std::uint32_t count) const noexcept;

  // Starts loading the table's bucket where a lookup of this key begins:
  // for a key the filter admitted.
  void prefetch_table(std::uint64_t key) const noexcept {
    const Shard& shard = shards_[shard_of(key)];
    if (shard.buckets.size() != 0) prefetch_line(&shard.buckets[home_bucket(shard, key)]);
  }

  // False when no block has this key (key_of): what a lookup tests first,
  // and all that it tests for nearly every window that matches nothing.
  bool filter_admits(std::uint64_t key) const noexcept { return filter_.size() != 0 && may_hold(key); }

  // False when no block carries this window's weak hash and first bytes, so
  // that no digest could find one; true when one may. Computes no digest.
  bool may_match(std::uint32_t weak_hash, const std::uint8_t* window, std::uint32_t length) const noexcept {
    Probe probe;
    return find_key(weak_hash, key_prefix(window, length), probe);
  }

  // As prefetch_keyed, and the table's bucket too: for a window likely to
  // match.
  void prefetch_match(std::uint32_t weak_hash, const std::uint8_t* window, std::uint32_t length) const noexcept {
    prefetch_key(weak_hash, key_prefix(window, length));
  }

  // True when the whole block at `offset` (a multiple of the block length
  // `length`) is the first block of the source with its bytes: then a
  // window with the same bytes finds exactly this block, and a byte
  // comparison with the source can stand in for a lookup.
  bool is_first_whole_block(std::uint64_t offset, std::uint32_t length) const noexcept {
    const std::uint64_t number = offset / length;
    if (number >= whole_blocks_) return false;
    return (first_[static_cast<std::size_t>(number / 64)] >> (number % 64)) & 1;
  }

  // `block`, unless a window of `length` bytes would reach past the source's
  // end from it: a whole window never equals the short last block, but a
  // signature (which anyone can write) may give that block a whole window's
  // digest.
  const SourceBlock* within_source(const SourceBlock* block, std::uint32_t length) const noexcept {
    return block != nullptr && block->offset() + length <= source_size_ ? block : nullptr;
  }

  // What of a window's first bytes the index keys it by: the bytes
  // themselves, or their fingerprint in an index built from a signature,
  // which carries no bytes.
  std::uint32_t key_prefix(const std::uint8_t* window, std::uint32_t length) const noexcept {
    return fingerprinted_ ? block_fingerprint(window, length) : window_prefix(window, length);
  }

  // The first bytes of a window or block.
  static std::uint32_t window_prefix(const std::uint8_t* window, std::uint32_t length) noexcept {
    std::uint32_t prefix = 0;
    if (length >= 4) {
      std::memcpy(&prefix, window, 4);  // a fixed length compiles to one load
    } else {
      for (std::uint32_t i = 0; i < length; ++i) prefix |= std::uint32_t{window[i]} << (8 * i);
    }
    return prefix;
  }

 private:
  friend struct IndexBuild;
  friend const SourceBlock* lookup_block(const BlockIndex&, std::uint32_t, const std::uint8_t*,
                                         std::uint32_t) noexcept;
  friend const SourceBlock* lookup_keyed_block(const BlockIndex&, std::uint64_t, const std::uint8_t*,
                                               std::uint32_t) noexcept;
  friend const SourceBlock* lookup_digested_block(const BlockIndex&, std::uint32_t, const std::uint8_t*,
                                                  std::uint32_t, const std::uint8_t*) noexcept;

  static constexpr std::uint32_t kSlots = 8;
  // Entries per bucket on average when the table is sized: 6 of 8 slots,
  // 10.7 bytes per block. Linear probing over buckets clusters, but with the
  // filter in front the table is probed almost only for windows that match,
  // so a spill into the next line costs little.
  static constexpr std::uint64_t kLoad = 6;
  struct alignas(64) Bucket {
    std::uint32_t tag[kSlots];    // filled from slot 0 up; 0 is free
    std::uint32_t block[kSlots];  // into the shard's blocks
  };
  static_assert(sizeof(Bucket) == 64, "one bucket per cache line");
  // A block and the high half of its key; the low half is its tag in the
  // bucket that holds it.
  struct StoredBlock {
    SourceBlock block;
    std::uint32_t key_high;
  };
  static_assert(sizeof(StoredBlock) == 28);
  // The table is cut into shards by the key's top bits, each with its own
  // buckets and blocks, so that several threads can insert at once, each
  // into its own shards, every one in ascending offset. Lookups find the
  // same blocks whatever the number of shards.
  static constexpr unsigned kMostShardBits = 6;
  struct Shard {
    MappedSlice<Bucket> buckets;
    MappedSlice<StoredBlock> blocks;  // capacity; the first `stored` are in use
    std::uint32_t stored = 0;
    std::uint32_t placed = 0;  // of them, in the buckets: one per key
    // The others: blocks whose key a placed block has, with other bytes.
    KeySharers sharers;
    // A bit per block, set once its digest is known. Digests are made only
    // when needed: for a block whose key another block shares, or that a
    // lookup reaches; most keys are carried by one block, whose digest a
    // scan of identical files never needs.
    MappedSlice<std::uint64_t> digested;
  };
  // Where a key's entries begin: its shard, and the first bucket along its
  // probe sequence with a slot whose tag agrees, and those slots.
  struct Probe {
    const Shard* shard;
    std::size_t bucket;
    std::uint32_t slots;
  };

  // A 64-bit finaliser over the weak hash and first bytes, the key: its top
  // bits pick the shard, the next 32 the bucket, its low half is the tag,
  // never 0 (which marks a free slot). It spreads keys whose weak hashes
  // crowd together. The finaliser is a bijection, so apart from the low
  // halves 0 and 1, which meet, equal keys mean equal weak hashes and first
  // bytes; a key, the high half stored with the block and the low half in
  // the bucket, stands for both.
  static std::uint64_t mix(std::uint32_t weak, std::uint32_t prefix) noexcept {
    std::uint64_t key = (std::uint64_t{prefix} << 32) | weak;
    key ^= key >> 33;
    key *= kKeyMultiplier;
    key ^= key >> 33;
    return static_cast<std::uint32_t>(key) == 0 ? key | 1 : key;
  }
  static std::uint32_t tag_of(std::uint64_t mixed) noexcept { return static_cast<std::uint32_t>(mixed); }
  static std::uint32_t high_of(std::uint64_t mixed) noexcept { return static_cast<std::uint32_t>(mixed >> 32); }
  std::uint32_t shard_of(std::uint64_t mixed) const noexcept {
    return shard_bits_ == 0 ? 0 : static_cast<std::uint32_t>(mixed >> (64 - shard_bits_));
  }
  std::size_t home_bucket(const Shard& shard, std::uint64_t mixed) const noexcept {
    const auto position = static_cast<std::uint32_t>((mixed << shard_bits_) >> 32);
    return static_cast<std::size_t>((std::uint64_t{position} * shard.buckets.size()) >> 32);
  }
  static std::size_t next_bucket(const Shard& shard, std::size_t bucket) noexcept {
    return bucket + 1 == shard.buckets.size() ? 0 : bucket + 1;
  }
  // The filter: a power of two of 64-bit words, three bits of one word per
  // key, taken from the key itself (already well mixed): the word from its
  // top bits, so that each shard's keys fall in words of their own, the
  // bits from its low bits, which pick neither shard nor word.
  static constexpr std::uint64_t kFilterBitsPerBlock = 16;
  std::size_t filter_word(std::uint64_t mixed) const noexcept { return static_cast<std::size_t>(mixed >> filter_shift_); }
  static std::uint64_t filter_bits(std::uint64_t mixed) noexcept {
    return (std::uint64_t{1} << (mixed & 63)) | (std::uint64_t{1} << ((mixed >> 6) & 63)) |
           (std::uint64_t{1} << ((mixed >> 12) & 63));
  }
  bool may_hold(std::uint64_t mixed) const noexcept {
    const std::uint64_t bits = filter_bits(mixed);
    // Read as an atomic: while the index is built, other threads set bits
    // of the filter, in the words of their own shards (this key's bits only
    // its own shard's thread sets). A relaxed load is a plain load here.
    const std::uint64_t word = std::atomic_ref<std::uint64_t>(const_cast<std::uint64_t&>(filter_[filter_word(mixed)]))
                                   .load(std::memory_order_relaxed);
    return (word & bits) == bits;
  }
  void resize_filter(std::uint64_t blocks);
  void refill_filter() noexcept;

  static bool is_full(const Bucket& bucket) noexcept { return bucket.tag[kSlots - 1] != 0; }
  static std::uint32_t tag_slots(const Bucket& bucket, std::uint32_t tag) noexcept;

  void prefetch_key(std::uint32_t weak, std::uint32_t prefix) const noexcept {
    const std::uint64_t mixed = mix(weak, prefix);
    prefetch_keyed(mixed);
    prefetch_table(mixed);
  }

  void reserve(std::uint64_t blocks, ThreadPool& pool, unsigned threads);
  // The bytes of earlier blocks, for an insert to compare with: from the
  // round being read, or the source through a few cached blocks.
  struct EntryBytes {
    static constexpr std::uint32_t kSlots = 8;
    static constexpr std::uint32_t kMostCached = 4096;
    const std::uint8_t* round_bytes = nullptr;
    std::uint64_t round_offset = 0;
    std::size_t round_length = 0;
    struct Slot {
      std::uint64_t offset = 0;
      std::uint32_t size = 0;
      std::uint8_t bytes[kMostCached];
    };
    Slot slots[kSlots];
    // The `size` source bytes at `offset`, or null when they cannot be had.
    const std::uint8_t* get(const BlockIndex& index, std::uint64_t offset, std::uint32_t size) noexcept;
  };
  // Inserts into `shard` the block at `offset` under the key `mixed`, its
  // `size` bytes at `bytes`, its digest at `digest` or, when null, made
  // only if an earlier block shares its key; unless an earlier block has
  // the same key and digest. Returns whether it was stored. Throws Failure
  // for too many blocks, std::bad_alloc. Cost: constant, whatever the
  // number of blocks with the key.
  bool insert(Shard& shard, std::uint64_t mixed, std::uint64_t offset, const std::uint8_t* bytes, std::uint32_t size,
              const std::uint8_t* digest, EntryBytes& nearby);
  // The entry of the placed block with exactly the key `mixed`, whose
  // first slots `probe` found; KeySharers::kNone when only tags agreed.
  std::uint32_t placed_entry(Probe probe, std::uint64_t mixed) const noexcept;
  void place(Shard& shard, std::uint64_t mixed, std::uint32_t block) noexcept;
  void grow_shard(Shard& shard);
  // Calls visit(entry, key) for each block the shard's table holds: the key
  // is the high half its block keeps and the tag of the slot that holds it.
  template <typename Visit>
  static void for_each_key(const Shard& shard, Visit visit);
  bool find_key(std::uint32_t weak, std::uint32_t prefix, Probe& probe) const noexcept {
    return find_mixed(mix(weak, prefix), probe);
  }
  bool find_mixed(std::uint64_t mixed, Probe& probe) const noexcept {
    if (!filter_admits(mixed)) return false;
    const Shard& shard = shards_[shard_of(mixed)];
    if (shard.buckets.size() == 0) return false;
    const std::uint32_t tag = tag_of(mixed);
    for (std::size_t b = home_bucket(shard, mixed);; b = next_bucket(shard, b)) {
      if (const std::uint32_t found = tag_slots(shard.buckets[b], tag); found != 0) {
        probe = Probe{&shard, b, found};
        return true;
      }
      if (!is_full(shard.buckets[b])) return false;
    }
  }
  // The block with the key `mixed` (whose first slots `probe` found) and
  // the window's digest. The digest is taken from `digest` when given (then
  // `window` is not read), else computed once a block with the key is
  // found. Cost: constant, whatever the number of blocks with the key.
  const SourceBlock* confirm(Probe probe, std::uint64_t mixed, const std::uint8_t* window, std::uint32_t length,
                             const std::uint8_t* digest) const noexcept;
  // The digest of a stored block, made from the source's bytes when not yet
  // known; false when those bytes cannot be read. Several threads may ask
  // at once: each writes the same bytes, and the bit says when they are in.
  bool digest_of(const Shard& shard, std::uint32_t entry, StrongHash& out) const noexcept;
  void set_digest(const Shard& shard, std::uint32_t entry, const StrongHash& digest) const noexcept;

  MappedArray<std::uint64_t> filter_;
  unsigned filter_shift_ = 64;  // 64 - log2(filter words)
  std::uint64_t filter_capacity_ = 0;  // entries the filter was sized for
  unsigned shard_bits_ = 0;
  std::uint32_t shard_count_ = 1;
  Shard shards_[std::size_t{1} << kMostShardBits];
  // The shards' first buckets and blocks, one slice each, in two mappings.
  MappedArray<Bucket> bucket_store_;
  MappedArray<StoredBlock> block_store_;
  std::uint64_t block_count_ = 0;
  // One bit per block of the source, set for the first block with its bytes;
  // only the first whole_blocks_ blocks count (not a short last one).
  MappedArray<std::uint64_t> first_;
  std::uint64_t whole_blocks_ = 0;
  // Where digests not yet made come from: the source the index was built
  // from, which must outlive the index's use, its block length and size.
  // Null when the source offers no shared reads: every digest is then made
  // while the index is built.
  const Input* source_ = nullptr;
  std::uint32_t length_ = 0;
  std::uint64_t source_size_ = 0;
  // Keyed by fingerprints rather than first bytes: built from a signature.
  bool fingerprinted_ = false;
  // Shard slices for the digested bits, one mapping.
  MappedArray<std::uint64_t> digested_store_;
};

// Bit i set when slot i carries `tag`: one vector compare where SSE2 exists.
inline std::uint32_t BlockIndex::tag_slots(const Bucket& bucket, std::uint32_t tag) noexcept {
#if defined(__SSE2__)
  const __m128i wanted = _mm_set1_epi32(static_cast<int>(tag));
  const auto* tags = reinterpret_cast<const __m128i*>(bucket.tag);
  const int low = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_load_si128(tags), wanted)));
  const int high = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_load_si128(tags + 1), wanted)));
  return static_cast<std::uint32_t>(low | (high << 4));
#else
  std::uint32_t mask = 0;
  for (std::uint32_t slot = 0; slot < kSlots; ++slot) mask |= std::uint32_t{bucket.tag[slot] == tag} << slot;
  return mask;
#endif
}

// Reads `source` once, front to back, and adds each of its blocks of
// `block_size` bytes (1..kMaxBlockSize; the last one possibly shorter) to
// `index`. When the source offers shared reads, the index reads it again
// for digests it makes later, so the source must outlive the index's use. A source that is not open leaves the index unchanged; a read that
// fails part-way keeps the blocks read before it. Throws Failure for too
// many distinct blocks or a raised cancel flag, std::bad_alloc when memory
// runs out. Cost: one weak checksum and one MD5 digest per block, reads of
// about 1 MiB.
void build_block_index(BlockIndex& index, Input& source, std::uint32_t block_size, const DiffOptions& options = {});

// Fills an empty `index` from a signature's blocks, read in batches, so that
// it finds the same blocks as an index built from the source it describes;
// keyed by fingerprints, every digest given. Throws Failure with
// cannot_read (naming the signature) when it delivers fewer blocks than its
// size promises, too_many_blocks, cancelled; std::bad_alloc. Cost: one
// insert per block, no digest.
void build_block_index(BlockIndex& index, SignatureSource& signature, const DiffOptions& options = {});

// The source block whose bytes equal the `length` bytes at `window`, found
// through `weak_hash`, the window's weak checksum; of several equal blocks the
// one at the lowest offset. Null when there is none. Computes at most one
// digest, and none unless a block carries `weak_hash` and the window's first
// bytes. The pointer stays valid while the index is neither modified nor
// destroyed. Cost: one filter word, usually in cache, for most windows that
// find nothing.
inline const SourceBlock* lookup_block(const BlockIndex& index, std::uint32_t weak_hash,
                                       const std::uint8_t* window, std::uint32_t length) noexcept {
  const std::uint32_t prefix = index.key_prefix(window, length);
  const std::uint64_t mixed = BlockIndex::mix(weak_hash, prefix);
  BlockIndex::Probe probe;
  if (!index.find_mixed(mixed, probe)) return nullptr;
  return index.within_source(index.confirm(probe, mixed, window, length, nullptr), length);
}

// As lookup_block, with the window's key already computed (key_of).
inline const SourceBlock* lookup_keyed_block(const BlockIndex& index, std::uint64_t key, const std::uint8_t* window,
                                             std::uint32_t length) noexcept {
  BlockIndex::Probe probe;
  if (!index.find_mixed(key, probe)) return nullptr;
  return index.within_source(index.confirm(probe, key, window, length, nullptr), length);
}

// As lookup_block, with the window's MD5 digest already computed (16 bytes
// at `digest`), for windows digested several at a time.
inline const SourceBlock* lookup_digested_block(const BlockIndex& index, std::uint32_t weak_hash,
                                                const std::uint8_t* window, std::uint32_t length,
                                                const std::uint8_t* digest) noexcept {
  const std::uint32_t prefix = index.key_prefix(window, length);
  const std::uint64_t mixed = BlockIndex::mix(weak_hash, prefix);
  BlockIndex::Probe probe;
  if (!index.find_mixed(mixed, probe)) return nullptr;
  return index.within_source(index.confirm(probe, mixed, window, length, digest), length);
}

}  // namespace varnick
