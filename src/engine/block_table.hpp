// The table behind the block index: the source's blocks under their keys,
// laid out for a scan that probes once per target byte at random. The
// index's builder (index_builder.cpp) fills one and hands it to a
// BlockIndex, which reads it; nothing else writes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "block_digest.hpp"
#include "kernels/formulas.hpp"
#include "kernels/kernels.hpp"
#include "kernels/prefetch.hpp"
#include "kernels/tag_slots.hpp"
#include "key_sharers.hpp"
#include "mapped_array.hpp"
#include "split_offset.hpp"
#include "varnick/input.hpp"

namespace varnick {

class ThreadPool;

// A block the index holds. Its offset is kept in two 32-bit halves, so that
// the index's records pack at 28 bytes: at eight million blocks, 32 MiB less
// than with an 8-byte-aligned offset.
struct SourceBlock {
  StrongHash strong_hash;  // raw MD5 of the block's bytes, once the table says it is made
  SplitOffset split_offset;

  // Of the block's first byte in the source.
  std::uint64_t offset() const noexcept { return split_offset.value(); }
  void set_offset(std::uint64_t offset) noexcept { split_offset = SplitOffset::of(offset); }
};
static_assert(alignof(SourceBlock) == 4 && sizeof(SourceBlock) == 24);

// Layout:
// - a filter of sixteen bits per block: four bits of one 64-bit word per
//   key (filter_word, filter_bits). At 16 MiB for eight million blocks it
//   stays in the processor's cache, and turns away all but about one in
//   190 windows that match nothing (0.53% admitted; three bits a key
//   admitted 0.80%) before they reach the table, whose lines come from
//   main memory: at eight million blocks that took the scan of unrelated
//   data from 20 MB/s to about 100 (8 bits per block gave 85);
// - a flat table of 64-byte buckets, each with eight 32-bit tags (the key's
//   low half, key_of; 0 marks a free slot) and the eight blocks' numbers,
//   so that one cache line and one vector compare answer nearly every
//   probe; a full bucket spills into the next one;
// - the blocks (digest, offset, the key's high half: 28 bytes), in
//   ascending offset, read only when a tag agrees; the digest is made only
//   when a key is shared or a lookup reaches the block;
// - one block per key in the buckets, the first with it; later blocks with
//   the key and other bytes go to a table by key and digest (KeySharers),
//   so that a window or an insert costs the same however many blocks share
//   its key;
// - a bit per source block, set for the first block with its bytes, which
//   lets the scan compare bytes after a match instead of looking up.
// The first four bytes in the key are an exact pre-check: equal blocks
// always pass it, and on unrelated data it turns away nearly every window
// whose weak hash alone would have cost a digest (about one position in ten
// at 64-byte blocks and eight million keys, since the weak hash's low half
// varies little). A block whose key and digest equal an earlier block's is
// not stored: lookups return the lowest offset, so it would never be
// returned; hence the blocks stored under one key have different digests,
// and a window's digest finds the only one that can answer.
// About 42 bytes per source block in all (41.6 measured at 8M blocks, in 64
// shards).
//
// Built from a source that can be read again, a shard first only appends
// its blocks (offset and key, in the place the digest will take) and sets
// their filter bits, and puts them in its buckets when the source has been
// read, one shard at a time: then the writes to the blocks stream and the
// shard's buckets (1.4 MiB at 8M blocks) stay in the cache while they fill,
// where inserting each block as it comes costs a miss to main memory for
// its bucket (the buckets of 8M blocks take 85 MiB). A block whose key an
// earlier one may have (the filter admits it) is then compared with that
// block by reading both again; a shard in which that grows common (more
// than one block in sixteen, where blocks repeat) is settled at once and
// inserts its later blocks as they come, while their bytes are at hand.
//
// Filled by one builder, on several threads, each inserting into shards of
// its own; read by any number of threads once handed over. The only thing a
// lookup writes is a block's digest when it is first needed, a cache that
// every writer fills with the same bytes.
class BlockTable {
 public:
  BlockTable() noexcept = default;
  BlockTable(BlockTable&&) noexcept = default;
  BlockTable& operator=(BlockTable&&) noexcept = default;

  // --- Reading ---

  // Blocks read from the source, every one counted once.
  std::uint64_t block_count() const noexcept { return block_count_; }
  // Blocks kept: those whose bytes differ from every earlier block.
  std::uint64_t distinct_blocks() const noexcept;
  // Bytes of memory mapped for the table and the blocks.
  std::size_t memory_bytes() const noexcept;
  // Keyed by fingerprints rather than first bytes: built from a signature.
  bool keyed_by_fingerprints() const noexcept { return fingerprinted_; }

  std::uint64_t key_of(std::uint32_t weak_hash, const std::uint8_t* window, std::uint32_t length) const noexcept {
    return varnick::key_of(weak_hash, window_key_prefix(window, length, fingerprinted_));
  }
  void prefetch_filter(std::uint64_t key) const noexcept {
    if (filter_.size() != 0) prefetch_line(&filter_[word_of(key)]);
  }
  void prefetch_bucket(std::uint64_t key) const noexcept {
    const Shard& shard = shards_[shard_of(key)];
    if (shard.buckets.size() != 0) prefetch_line(&shard.buckets[home_bucket(shard, key)]);
  }
  std::uint64_t filter_admits_each(const std::uint64_t* keys, std::uint32_t count) const noexcept {
    return filter_.size() == 0 ? 0 : filter_holds_each_(filter_.data(), filter_shift_, keys, count);
  }
  std::uint64_t scan_batch(RollingChecksum& checksum, const std::uint8_t* window, std::uint32_t length,
                           std::uint64_t* made, const std::uint64_t* tested) const noexcept {
    if (filter_.size() != 0) {
      return scan_batch_(checksum, window, length, fingerprinted_, made, filter_.data(), filter_shift_, tested);
    }
    for (std::uint32_t i = 0; i < kScanBatch; i += 8) {
      keys_of_next_eight_(checksum, window + i, length, fingerprinted_, made + i);
    }
    return 0;
  }
  bool probe(std::uint64_t key) const noexcept {
    Probe found;
    return find(key, found);
  }
  // The block with the key `key` whose bytes equal the `length` bytes at
  // `window` (whose digest, when given, is the 16 bytes at `digest`; then
  // `window` is not read), of several the one at the lowest offset; null
  // when none does, or when a window of `length` bytes would reach past the
  // source's end from it (a whole window never equals the short last block,
  // but a signature, which anyone can write, may give that block a whole
  // window's digest). Computes at most one digest. Cost: constant, whatever
  // the number of blocks with the key.
  const SourceBlock* confirm(std::uint64_t key, const std::uint8_t* window, std::uint32_t length,
                             const std::uint8_t* digest, SourcePages* pages) const noexcept;
  bool is_first_whole_block(std::uint64_t offset, std::uint32_t length) const noexcept {
    const std::uint64_t number = offset / length;
    if (number >= whole_blocks_) return false;
    return (first_[static_cast<std::size_t>(number / 64)] >> (number % 64)) & 1;
  }

  // --- Building ---

  // Lays the table out for about `blocks` blocks (cut into shards, sized up
  // front), on `threads` threads of `pool`. Throws std::bad_alloc.
  void reserve(std::uint64_t blocks, ThreadPool& pool, unsigned threads);
  // Where digests not yet made come from: `source`, which must outlive the
  // table's use, of blocks of `length` bytes; null when every digest comes
  // with its block. `fingerprinted`: keyed by fingerprints.
  // Shards defer their inserts when the source can be read again (see the
  // layout above); call after reserve.
  void set_source(const Input* source, std::uint32_t length, bool fingerprinted) noexcept {
    source_ = source;
    length_ = length;
    fingerprinted_ = fingerprinted;
    for (std::uint32_t s = 0; s < shard_count_; ++s) shards_[s].deferring = source != nullptr;
  }
  // Blocks whose digests keep only their first `bytes` bytes (1 to 16), the
  // rest zero: a signature's, made to be short. A window then matches on
  // those bytes of its MD5 alone.
  void set_digest_bytes(std::uint32_t bytes) noexcept { digest_bytes_ = bytes; }
  std::uint32_t shard_count() const noexcept { return shard_count_; }
  // The shard a key falls in: its top bits.
  std::uint32_t shard_of(std::uint64_t key) const noexcept {
    return shard_bits_ == 0 ? 0 : static_cast<std::uint32_t>(key >> (64 - shard_bits_));
  }

  // The bytes of earlier blocks, for an insert to compare with: from the
  // round being read, or the source through a few cached blocks. One per
  // inserting thread.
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
    const std::uint8_t* get(const BlockTable& table, std::uint64_t offset, std::uint32_t size) noexcept;
  };
  // A round of blocks is about to be inserted: the first `blocks` blocks
  // after those counted, ending at `source_size` bytes of the source, from
  // which digests of its blocks may be made; firsts[i] will say whether its
  // block i was stored (insert's answer, which a shard settled later in the
  // round may take back). Throws std::bad_alloc.
  void begin_round(std::uint64_t blocks, std::uint64_t source_size, std::uint8_t* firsts);
  // Inserts into shard `s` (shard_of(key); one thread per shard at a time)
  // the block at `offset` under `key`, its `size` bytes at `bytes`, its
  // digest at `digest` or, when null, made only if an earlier block shares
  // its key; unless an earlier block has the same key and digest. Returns
  // whether it was stored, the first with its bytes. Throws Failure for too
  // many blocks, std::bad_alloc. Cost: constant, whatever the number of
  // blocks with the key.
  bool insert(std::uint32_t s, std::uint64_t key, std::uint64_t offset, const std::uint8_t* bytes,
              std::uint32_t size, const std::uint8_t* digest, EntryBytes& nearby);
  // Prefetches what an insert of `key` reads first: a deferring shard
  // reads only the filter.
  void prefetch_insert(std::uint64_t key) const noexcept {
    prefetch_filter(key);
    if (!shards_[shard_of(key)].deferring) prefetch_bucket(key);
  }
  // Puts every block appended but not yet in its shard's buckets there, on
  // `threads` threads of `pool`: once the last round has ended, before the
  // table is read. Throws as insert does.
  void settle(ThreadPool& pool, unsigned threads);
  // Ends the round begun: firsts[i] says whether its block i was stored.
  // Sets their bits on all threads; keeps the filter sized when more blocks
  // came than the source's length promised.
  void end_round(const std::uint8_t* firsts, std::uint64_t blocks, bool short_last_block, ThreadPool& pool,
                 unsigned threads);

 private:
  static constexpr std::uint32_t kSlots = kTagSlots;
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
    // While deferring, the blocks appended after the first `stored`, each
    // with its key's low half in its digest's place.
    bool deferring = false;
    std::uint32_t pending = 0;
    // How common admitted blocks have lately been: up 16 for each, down 1
    // for each other.
    std::uint32_t admitted = 0;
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

  static std::uint32_t tag_of(std::uint64_t key) noexcept { return static_cast<std::uint32_t>(key); }
  static std::uint32_t high_of(std::uint64_t key) noexcept { return static_cast<std::uint32_t>(key >> 32); }
  std::size_t home_bucket(const Shard& shard, std::uint64_t key) const noexcept {
    const auto position = static_cast<std::uint32_t>((key << shard_bits_) >> 32);
    return static_cast<std::size_t>((std::uint64_t{position} * shard.buckets.size()) >> 32);
  }
  static std::size_t next_bucket(const Shard& shard, std::size_t bucket) noexcept {
    return bucket + 1 == shard.buckets.size() ? 0 : bucket + 1;
  }
  static constexpr std::uint64_t kFilterBitsPerBlock = 16;
  std::size_t word_of(std::uint64_t key) const noexcept { return static_cast<std::size_t>(filter_word(key, filter_shift_)); }
  // Whether the filter admits `key`. Read as an atomic: while the table is
  // built, other threads set bits of the filter, in the words of their own
  // shards (this key's bits only its own shard's thread sets). A relaxed
  // load is a plain load here.
  bool filter_admits(std::uint64_t key) const noexcept {
    if (filter_.size() == 0) return false;
    const std::uint64_t bits = filter_bits(key);
    const std::uint64_t word = std::atomic_ref<std::uint64_t>(const_cast<std::uint64_t&>(filter_[word_of(key)]))
                                   .load(std::memory_order_relaxed);
    return (word & bits) == bits;
  }
  void resize_filter(std::uint64_t blocks);
  void refill_filter() noexcept;

  static bool is_full(const Bucket& bucket) noexcept { return bucket.tag[kSlots - 1] != 0; }

  // The entry of the placed block with exactly the key `key`, whose first
  // slots `probe` found; KeySharers::kNone when only tags agreed.
  std::uint32_t placed_entry(Probe probe, std::uint64_t key) const noexcept;
  void place(Shard& shard, std::uint64_t key, std::uint32_t block, bool set_filter = true) noexcept;
  // Insert's work for a shard that does not defer: `bytes` may be null when
  // the source can be read again.
  bool insert_now(Shard& shard, std::uint64_t key, std::uint64_t offset, const std::uint8_t* bytes,
                  std::uint32_t size, const std::uint8_t* digest, EntryBytes& nearby, bool set_filter);
  // Appends a block to a deferring shard; settles it, once blocks that may
  // share a key grow common, and stops it deferring.
  void defer(Shard& shard, std::uint64_t key, std::uint64_t offset, const std::uint8_t* bytes, std::uint32_t size,
             EntryBytes& nearby);
  // Inserts a deferring shard's appended blocks, in the order they came,
  // taking back the first bits of those that turn out to repeat a block.
  void settle_shard(Shard& shard, EntryBytes& nearby);
  void grow_shard(Shard& shard);
  // Calls visit(entry, key) for each block the shard's table holds: the key
  // is the high half its block keeps and the tag of the slot that holds it.
  template <typename Visit>
  static void for_each_key(const Shard& shard, Visit visit);
  // Whether a block may have `key`: the filter admits it and a tag agrees,
  // whose slots go to `probe`.
  // A settling shard's keys are all in the filter already: `filtered`
  // false skips its test, a miss in the cache by then.
  bool find(std::uint64_t key, Probe& probe, bool filtered = true) const noexcept {
    if (filtered && !filter_admits(key)) return false;
    const Shard& shard = shards_[shard_of(key)];
    if (shard.buckets.size() == 0) return false;
    const std::uint32_t tag = tag_of(key);
    for (std::size_t b = home_bucket(shard, key);; b = next_bucket(shard, b)) {
      if (const std::uint32_t found = tag_slots(shard.buckets[b].tag, tag); found != 0) {
        probe = Probe{&shard, b, found};
        return true;
      }
      if (!is_full(shard.buckets[b])) return false;
    }
  }
  // The digest of a stored block, made from the source's bytes when not yet
  // known; false when those bytes cannot be read. Several threads may ask
  // at once: each writes the same bytes, and the bit says when they are in.
  bool digest_of(const Shard& shard, std::uint32_t entry, StrongHash& out, SourcePages* pages = nullptr) const noexcept;
  void set_digest(const Shard& shard, std::uint32_t entry, const StrongHash& digest) const noexcept;

  MappedArray<std::uint64_t> filter_;
  // Looked up once, not per batch.
  FilterHoldsEach* filter_holds_each_ = kernels().filter_holds_each;
  ScanBatch* scan_batch_ = kernels().scan_batch;
  KeysOfNextEight* keys_of_next_eight_ = kernels().keys_of_next_eight;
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
  // Where digests not yet made come from: the source the table was built
  // from, which must outlive the table's use, its block length and size.
  // Null when the source offers no shared reads: every digest is then made
  // while the table is built.
  const Input* source_ = nullptr;
  std::uint32_t length_ = 0;
  std::uint64_t source_size_ = 0;
  bool fingerprinted_ = false;
  std::uint32_t digest_bytes_ = 16;
  // The round being inserted's answers, by block (begin_round).
  std::uint8_t* round_firsts_ = nullptr;
  // Shard slices for the digested bits, one mapping.
  MappedArray<std::uint64_t> digested_store_;
};

}  // namespace varnick
