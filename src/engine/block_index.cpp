#include "block_index.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "failure.hpp"
#include "parallel_read.hpp"
#include "rolling_checksum.hpp"
#include "thread_pool.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace varnick {

namespace {

// Each thread digests pieces of about 512 KiB: large enough that handing
// them out costs nothing, small enough to stay in the cache while they are
// read and digested. A round holds at most kMaxRoundBytes.
constexpr std::uint64_t kPieceBytes = 1 << 19;
constexpr std::uint64_t kMaxRoundBytes = std::uint64_t{1} << 28;
// How far ahead of the insertion the keys' filter words and buckets are
// prefetched, so that their cache misses overlap.
constexpr std::size_t kPrefetchAhead = 16;
// The most blocks the index is sized for up front: 2 GiB of block records.
constexpr std::uint64_t kReserveCap = std::uint64_t{1} << 26;
// Entries of a shard are numbered in 32 bits.
constexpr std::uint64_t kMaxEntries = std::numeric_limits<std::uint32_t>::max();

#if defined(__x86_64__) && defined(__GNUC__)
// BlockIndex::may_hold for keys[0..count), count a multiple of 4, four at a
// time: one gather of their filter words, the bits shifted in vector lanes.
__attribute__((target("avx2"))) std::uint64_t filter_holds_in_fours(const std::uint64_t* filter, unsigned shift,
                                                                    const std::uint64_t* keys,
                                                                    std::uint32_t count) noexcept {
  const __m256i one = _mm256_set1_epi64x(1);
  const __m256i low_six = _mm256_set1_epi64x(63);
  const __m128i by = _mm_cvtsi32_si128(static_cast<int>(shift));
  std::uint64_t held = 0;
  for (std::uint32_t i = 0; i < count; i += 4) {
    const __m256i key = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(keys + i));
    const __m256i word =
        _mm256_i64gather_epi64(reinterpret_cast<const long long*>(filter), _mm256_srl_epi64(key, by), 8);
    __m256i bits = _mm256_sllv_epi64(one, _mm256_and_si256(key, low_six));
    bits = _mm256_or_si256(bits, _mm256_sllv_epi64(one, _mm256_and_si256(_mm256_srli_epi64(key, 6), low_six)));
    bits = _mm256_or_si256(bits, _mm256_sllv_epi64(one, _mm256_and_si256(_mm256_srli_epi64(key, 12), low_six)));
    const __m256i all_set = _mm256_cmpeq_epi64(_mm256_and_si256(word, bits), bits);
    held |= static_cast<std::uint64_t>(_mm256_movemask_pd(_mm256_castsi256_pd(all_set))) << i;
  }
  return held;
}
#endif

}  // namespace

std::uint64_t BlockIndex::filter_admits_each(const std::uint64_t* keys, std::uint32_t count) const noexcept {
  if (filter_.size() == 0) return 0;
  std::uint64_t admitted = 0;
  std::uint32_t i = 0;
#if defined(__x86_64__) && defined(__GNUC__)
  if (__builtin_cpu_supports("avx2")) {
    i = count / 4 * 4;
    admitted = filter_holds_in_fours(filter_.data(), filter_shift_, keys, i);
  }
#endif
  for (; i < count; ++i) admitted |= std::uint64_t{may_hold(keys[i])} << i;
  return admitted;
}

void BlockIndex::resize_filter(std::uint64_t blocks) {
  unsigned word_bits = 1;
  while (word_bits < 40 && (std::uint64_t{64} << word_bits) < blocks * kFilterBitsPerBlock) ++word_bits;
  filter_ = MappedArray<std::uint64_t>(std::size_t{1} << word_bits);
  filter_shift_ = 64 - word_bits;
  filter_capacity_ = std::max<std::uint64_t>(blocks, 1);
}

template <typename Visit>
void BlockIndex::for_each_key(const Shard& shard, Visit visit) {
  for (std::size_t b = 0; b < shard.buckets.size(); ++b) {
    const Bucket& bucket = shard.buckets[b];
    for (std::uint32_t slot = 0; slot < kSlots && bucket.tag[slot] != 0; ++slot) {
      const std::uint32_t entry = bucket.block[slot];
      visit(entry, std::uint64_t{shard.blocks[entry].key_high} << 32 | bucket.tag[slot]);
    }
  }
}

// Sets every stored key's bits in a filter just resized.
void BlockIndex::refill_filter() noexcept {
  for (std::uint32_t s = 0; s < shard_count_; ++s) {
    for_each_key(shards_[s],
                 [this](std::uint32_t, std::uint64_t mixed) { filter_[filter_word(mixed)] |= filter_bits(mixed); });
  }
}

void BlockIndex::reserve(std::uint64_t blocks, ThreadPool& pool, unsigned threads) {
  if (filter_.size() != 0) return;  // laid out already: grows as it fills
  blocks = std::min(blocks, kMaxEntries);
  // About 2^16 blocks per shard, at most 64 shards: enough for every thread
  // to insert at once, few enough that a small source has one.
  while (shard_bits_ < kMostShardBits && (blocks >> (16 + shard_bits_)) > 0) ++shard_bits_;
  shard_count_ = std::uint32_t{1} << shard_bits_;
  // Keys spread evenly over the shards, give or take a few standard
  // deviations; a shard that gets more moves to a mapping of its own.
  const std::uint64_t mean = blocks / shard_count_;
  const std::uint64_t per_shard = mean + 4 * static_cast<std::uint64_t>(std::sqrt(static_cast<double>(mean))) + 64;
  resize_filter(blocks);
  const auto buckets_per_shard = static_cast<std::size_t>((per_shard + kLoad - 1) / kLoad);
  const auto words_per_shard = static_cast<std::size_t>((per_shard + 63) / 64);
  bucket_store_ = MappedArray<Bucket>(buckets_per_shard * shard_count_);
  block_store_ = MappedArray<StoredBlock>(static_cast<std::size_t>(per_shard) * shard_count_);
  digested_store_ = MappedArray<std::uint64_t>(words_per_shard * shard_count_);
  pool.for_each(shard_count_, threads, [&](std::size_t s) {
    Shard& shard = shards_[s];
    shard.buckets = MappedSlice<Bucket>(bucket_store_.data() + s * buckets_per_shard, buckets_per_shard);
    shard.blocks = MappedSlice<StoredBlock>(block_store_.data() + s * per_shard, static_cast<std::size_t>(per_shard));
    shard.digested = MappedSlice<std::uint64_t>(digested_store_.data() + s * words_per_shard, words_per_shard);
    // The buckets are filled at random, so nearly all of their pages will
    // be touched: have the kernel zero them now, on every thread, rather
    // than one fault at a time during the inserts.
    shard.buckets.prefault();
  });
  filter_.prefault(0, filter_.size());
}

void BlockIndex::place(Shard& shard, std::uint64_t mixed, std::uint32_t block) noexcept {
  std::size_t b = home_bucket(shard, mixed);
  while (is_full(shard.buckets[b])) b = next_bucket(shard, b);
  // Shards are filled on several threads at once; the filter is shared.
  std::atomic_ref<std::uint64_t>(filter_[filter_word(mixed)]).fetch_or(filter_bits(mixed), std::memory_order_relaxed);
  Bucket& bucket = shard.buckets[b];
  std::uint32_t slot = 0;
  while (bucket.tag[slot] != 0) ++slot;
  bucket.tag[slot] = tag_of(mixed);
  bucket.block[slot] = block;
}

// Doubles a shard's table: when more blocks came than the source's length
// promised. Each key has one block in the table, so the order in which they
// go back does not matter; they go in the order they were stored.
void BlockIndex::grow_shard(Shard& shard) {
  // The keys, whose low halves are only in the old table's tags.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> placed;
  placed.reserve(shard.placed);
  for_each_key(shard, [&placed](std::uint32_t entry, std::uint64_t mixed) { placed.emplace_back(entry, mixed); });
  std::sort(placed.begin(), placed.end());
  shard.buckets.reset(std::max<std::size_t>(1, shard.buckets.size() * 2));
  for (const auto& [entry, mixed] : placed) place(shard, mixed, entry);
}

std::uint32_t BlockIndex::placed_entry(Probe probe, std::uint64_t mixed) const noexcept {
  const Shard& shard = *probe.shard;
  const std::uint32_t tag = tag_of(mixed);
  const std::uint32_t high = high_of(mixed);
  for (std::size_t b = probe.bucket;;) {
    const Bucket& bucket = shard.buckets[b];
    for (std::uint32_t slots = probe.slots; slots != 0; slots &= slots - 1) {
      const std::uint32_t entry = bucket.block[__builtin_ctz(slots)];
      if (shard.blocks[entry].key_high == high) return entry;  // else a tag shared by chance
    }
    if (!is_full(bucket)) return KeySharers::kNone;
    b = next_bucket(shard, b);
    probe.slots = tag_slots(shard.buckets[b], tag);
  }
}

bool BlockIndex::insert(Shard& shard, std::uint64_t mixed, std::uint64_t offset, const std::uint8_t* bytes,
                        std::uint32_t size, const std::uint8_t* digest, EntryBytes& nearby) {
  // An earlier block with the same key and digest shadows this one: the
  // placed block with the key, or one of the key's sharers.
  StrongHash own{};
  if (digest != nullptr) std::memcpy(own.data(), digest, 16);
  bool shares_key = false;
  Probe probe;
  if (find_mixed(mixed, probe)) {
    if (const std::uint32_t first = placed_entry(probe, mixed); first != KeySharers::kNone) {
      shares_key = true;
      if (digest == nullptr) {
        // Equal bytes: equal digests, without making either.
        const std::uint64_t first_offset = shard.blocks[first].block.offset();
        const std::uint64_t first_size = std::min<std::uint64_t>(length_, source_size_ - first_offset);
        if (const std::uint8_t* earlier = first_size == size ? nearby.get(*this, first_offset, size) : nullptr;
            earlier != nullptr && std::memcmp(earlier, bytes, size) == 0) {
          return false;
        }
        block_digest(bytes, size, own.data());
        digest = own.data();
      }
      StrongHash known;
      if (digest_of(shard, first, known) && known == own) return false;
      if (shard.sharers.find(mixed, own.data()) != KeySharers::kNone) return false;
    }
  }
  if (shard.stored == kMaxEntries) throw Failure(Error{ErrorKind::too_many_blocks, 0, {}});
  if (shard.stored == shard.blocks.size()) {
    const auto grown = static_cast<std::size_t>(std::min<std::uint64_t>(kMaxEntries, std::uint64_t{shard.stored} * 2 + 1024));
    shard.blocks.resize(grown);
    shard.digested.resize((grown + 63) / 64);
  }
  if (shares_key) {
    shard.sharers.add(mixed, own.data(), shard.stored);
  } else if (shard.placed + 1 > shard.buckets.size() * kLoad) {
    grow_shard(shard);
  }
  SourceBlock block;
  block.strong_hash = own;
  block.set_offset(offset);
  shard.blocks[shard.stored] = StoredBlock{block, high_of(mixed)};
  if (digest != nullptr) shard.digested[shard.stored / 64] |= std::uint64_t{1} << (shard.stored % 64);
  if (!shares_key) {
    place(shard, mixed, shard.stored);
    ++shard.placed;
  }
  ++shard.stored;
  return true;
}

const std::uint8_t* BlockIndex::EntryBytes::get(const BlockIndex& index, std::uint64_t offset,
                                                std::uint32_t size) noexcept {
  if (offset >= round_offset && offset + size <= round_offset + round_length) {
    return round_bytes + (offset - round_offset);
  }
  if (offset + size > index.source_size_ || index.source_ == nullptr || size > kMostCached) return nullptr;
  Slot& slot = slots[(offset / size) % kSlots];
  if (slot.size != size || slot.offset != offset) {
    slot.size = 0;
    if (index.source_->read_shared(slot.bytes, size, offset) != size) return nullptr;
    slot.offset = offset;
    slot.size = size;
  }
  return slot.bytes;
}

void BlockIndex::set_digest(const Shard& shard, std::uint32_t entry, const StrongHash& digest) const noexcept {
  // The index's lazily made digests are a cache: writing one is not a change
  // of the index that readers could see half done, since every writer
  // writes the same bytes and the bit is set after them.
  // In 32-bit words: the blocks are packed at 28 bytes, 4-aligned.
  auto& stored = const_cast<StoredBlock&>(shard.blocks[entry]);
  std::uint32_t quarters[4];
  std::memcpy(quarters, digest.data(), 16);
  auto* words = reinterpret_cast<std::uint32_t*>(stored.block.strong_hash.data());
  for (int i = 0; i < 4; ++i) std::atomic_ref<std::uint32_t>(words[i]).store(quarters[i], std::memory_order_relaxed);
  std::atomic_ref<std::uint64_t>(const_cast<std::uint64_t&>(shard.digested[entry / 64]))
      .fetch_or(std::uint64_t{1} << (entry % 64), std::memory_order_release);
}

bool BlockIndex::digest_of(const Shard& shard, std::uint32_t entry, StrongHash& out) const noexcept {
  auto* words = reinterpret_cast<std::uint32_t*>(
      const_cast<std::uint8_t*>(shard.blocks[entry].block.strong_hash.data()));
  const std::uint64_t bits =
      std::atomic_ref<std::uint64_t>(const_cast<std::uint64_t&>(shard.digested[entry / 64])).load(std::memory_order_acquire);
  if ((bits >> (entry % 64)) & 1) {
    std::uint32_t quarters[4];
    for (int i = 0; i < 4; ++i) quarters[i] = std::atomic_ref<std::uint32_t>(words[i]).load(std::memory_order_relaxed);
    std::memcpy(out.data(), quarters, 16);
    return true;
  }
  if (source_ == nullptr) return false;
  const std::uint64_t offset = shard.blocks[entry].block.offset();
  if (offset >= source_size_) return false;
  const auto size = static_cast<std::uint32_t>(std::min<std::uint64_t>(length_, source_size_ - offset));
  if (!input_digest(*source_, offset, size, out.data())) return false;
  set_digest(shard, entry, out);
  return true;
}

const SourceBlock* BlockIndex::confirm(Probe probe, std::uint64_t mixed, const std::uint8_t* window,
                                       std::uint32_t length, const std::uint8_t* digest) const noexcept {
  const std::uint32_t entry = placed_entry(probe, mixed);
  if (entry == KeySharers::kNone) return nullptr;
  const Shard& shard = *probe.shard;
  StrongHash computed;
  if (digest == nullptr) {
    block_digest(window, length, computed.data());
    digest = computed.data();
  }
  StrongHash known;
  if (digest_of(shard, entry, known) && std::memcmp(known.data(), digest, 16) == 0) return &shard.blocks[entry].block;
  const std::uint32_t sharer = shard.sharers.find(mixed, digest);
  return sharer == KeySharers::kNone ? nullptr : &shard.blocks[sharer].block;
}

namespace {

// What the build keeps of a block between digesting and inserting it.
struct BlockKey {
  std::uint32_t weak;
  std::uint32_t prefix;
  std::uint8_t digest[16];
};

// The weak checksum and first bytes of the `size` bytes at `block`.
void key_block(const std::uint8_t* block, std::uint32_t size, BlockKey& key) noexcept {
  RollingChecksum checksum;
  checksum.update(block, size);
  key.weak = checksum.weak_hash();
  key.prefix = BlockIndex::window_prefix(block, size);
}

// The weak checksum, first bytes and, when asked, digest of the blocks
// first..last of buffer[0..n), the last block possibly short.
void key_blocks(const std::uint8_t* buffer, std::size_t n, std::uint32_t length, std::size_t first,
                std::size_t last, BlockKey* keys, bool with_digests) noexcept {
  for_each_block(buffer, n, length, first, last, with_digests,
                 [keys](std::size_t i, const std::uint8_t* block, std::uint32_t size, const std::uint8_t* digest) {
                   key_block(block, size, keys[i]);
                   if (digest != nullptr) std::memcpy(keys[i].digest, digest, 16);
                 });
}

// Per piece of a round, its blocks' numbers in the round grouped by shard,
// and where each shard's group starts.
struct PieceOrder {
  std::vector<std::uint32_t> blocks;
  std::vector<std::uint32_t> start;
};

}  // namespace

// The two builds share their rounds: keys for a round of blocks (computed
// from the source's bytes, or read from a signature), each piece's blocks
// sorted by shard, then every shard takes its blocks of all pieces in order,
// so that each shard is filled in ascending offset.
struct IndexBuild {
  BlockIndex& index;
  ThreadPool& pool;
  unsigned threads;
  std::uint32_t length;
  std::uint64_t piece_blocks;
  std::vector<PieceOrder> orders;
  std::vector<std::uint8_t> firsts;  // of the round's blocks, whether each came first with its content

  // Sorts the keys of blocks first..last of the round by shard.
  void order_piece(const BlockKey* keys, std::size_t piece, std::size_t first, std::size_t last) {
    const std::uint32_t shards = index.shard_count_;
    PieceOrder& order = orders[piece];
    order.start.assign(shards + 1, 0);
    for (std::size_t b = first; b < last; ++b) ++order.start[index.shard_of(BlockIndex::mix(keys[b].weak, keys[b].prefix)) + 1];
    for (std::uint32_t s = 0; s < shards; ++s) order.start[s + 1] += order.start[s];
    order.blocks.resize(last - first);
    std::vector<std::uint32_t> fill(order.start.begin(), order.start.end() - 1);
    for (std::size_t b = first; b < last; ++b) {
      order.blocks[fill[index.shard_of(BlockIndex::mix(keys[b].weak, keys[b].prefix))]++] = static_cast<std::uint32_t>(b);
    }
  }

  // Sets the bits of the round's blocks that came first with their
  // content, from `firsts`, a word at a time on all threads: shards setting
  // them as they insert would all fight over the same words, neighbouring
  // blocks being in any shard.
  void mark_firsts(std::uint64_t first_number, std::size_t blocks) {
    constexpr std::uint64_t kWordsPerTask = 1 << 12;
    const std::uint64_t end_number = first_number + blocks;
    const std::uint64_t first_word = first_number / 64, end_word = (end_number + 63) / 64;
    const auto tasks = static_cast<std::size_t>((end_word - first_word + kWordsPerTask - 1) / kWordsPerTask);
    pool.for_each(tasks, threads, [&](std::size_t task) {
      const std::uint64_t from = first_word + task * kWordsPerTask;
      const std::uint64_t to = std::min(end_word, from + kWordsPerTask);
      for (std::uint64_t word = from; word < to; ++word) {
        std::uint64_t bits = 0;
        const std::uint64_t last = std::min(word * 64 + 64, end_number);
        for (std::uint64_t number = std::max(word * 64, first_number); number < last; ++number) {
          bits |= std::uint64_t{firsts[static_cast<std::size_t>(number - first_number)]} << (number % 64);
        }
        index.first_[static_cast<std::size_t>(word)] |= bits;
      }
    });
  }

  // Inserts the round's `blocks` blocks, ordered by order_piece, the first
  // at source `offset`, `n` bytes in all. `bytes` holds those bytes, or is
  // null when every key carries its digest.
  void insert_round(const BlockKey* keys, std::size_t blocks, std::size_t pieces, std::uint64_t offset, std::size_t n,
                    const std::uint8_t* bytes, bool with_digests) {
    const std::uint64_t first_number = index.block_count_;
    firsts.resize(blocks);
    index.source_size_ = offset + n;  // digests of this round's blocks may be made from the source
    index.first_.resize(static_cast<std::size_t>((first_number + blocks + 63) / 64));
    pool.for_each(index.shard_count_, threads, [&](std::size_t s) {
      BlockIndex::Shard& shard = index.shards_[s];
      BlockIndex::EntryBytes nearby;
      nearby.round_bytes = bytes;
      nearby.round_offset = offset;
      nearby.round_length = bytes != nullptr ? n : 0;
      for (std::size_t piece = 0; piece < pieces; ++piece) {
        const PieceOrder& order = orders[piece];
        const std::uint32_t end = order.start[s + 1];
        for (std::uint32_t i = order.start[s]; i < end; ++i) {
          // The keys are read in shard order, at random in the round: each
          // is fetched twice as far ahead as the index entry it leads to.
          if (i + 2 * kPrefetchAhead < end) __builtin_prefetch(&keys[order.blocks[i + 2 * kPrefetchAhead]]);
          if (i + kPrefetchAhead < end) {
            const BlockKey& ahead = keys[order.blocks[i + kPrefetchAhead]];
            index.prefetch_key(ahead.weak, ahead.prefix);
          }
          const std::uint32_t b = order.blocks[i];
          const BlockKey& key = keys[b];
          const std::size_t start = std::size_t{b} * length;
          const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(length, n - start));
          firsts[b] = index.insert(shard, BlockIndex::mix(key.weak, key.prefix), offset + start,
                                   bytes != nullptr ? bytes + start : nullptr, size,
                                   with_digests ? key.digest : nullptr, nearby);
        }
      }
    });
    mark_firsts(first_number, blocks);
    index.block_count_ += blocks;
    index.whole_blocks_ = index.block_count_ - (n % length != 0 ? 1 : 0);
    // A source longer than its length promised: keep the filter sized.
    if (const std::uint64_t stored = index.distinct_blocks(); stored > 2 * index.filter_capacity_) {
      index.resize_filter(stored * 2);
      index.refill_filter();
    }
  }

  static void from_source(BlockIndex& index, Input& source, std::uint32_t block_size, const DiffOptions& options);
  static void from_signature(BlockIndex& index, SignatureSource& signature, const DiffOptions& options);
};

void IndexBuild::from_source(BlockIndex& index, Input& source, std::uint32_t block_size, const DiffOptions& options) {
  if (!source.is_open()) return;
  ThreadPool& pool = ThreadPool::instance();
  const unsigned threads = pool.threads_for(options.threads);
  const std::uint32_t length = block_size;
  const std::uint64_t size_hint = source.size_hint();
  // Sized from the source's length, so that a source read as it was opened
  // never rehashes. Past kReserveCap blocks (only with small explicit block
  // lengths) the index grows as it fills instead: such sources often hold
  // few distinct blocks, and a mapping sized for all of them could exceed
  // what the system lends.
  index.reserve(std::min(index.block_count_ + (size_hint + length - 1) / length, kReserveCap), pool, threads);
  // A source that threads may read at once gets its digests made only when
  // they are needed; any other has them all made now.
  const Input* const lazy = source.shares_reads() ? &source : nullptr;
  index.source_ = lazy;
  index.length_ = length;

  // Each round reads one piece per thread; each piece's blocks are digested
  // on one thread.
  const std::uint64_t piece_blocks = std::max<std::uint64_t>(kDigestBatch, kPieceBytes / length);
  const std::uint64_t round_pieces =
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(threads, kMaxRoundBytes / (piece_blocks * length)));
  // Whole blocks per read; for a short source, just enough for all of it.
  const std::uint64_t wanted_blocks =
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(piece_blocks * round_pieces, size_hint / length + 1));
  const std::size_t buffer_length = static_cast<std::size_t>(wanted_blocks * length);
  // Mapped, not allocated, so that their memory goes back to the system at
  // once when the build ends, before the scan needs its own.
  MappedArray<std::uint8_t> storage(buffer_length);
  std::uint8_t* const buffer = storage.data();
  MappedArray<BlockKey> key_storage(static_cast<std::size_t>(wanted_blocks));
  BlockKey* const keys = key_storage.data();
  IndexBuild build{index, pool, threads, length, piece_blocks,
                   std::vector<PieceOrder>(static_cast<std::size_t>((wanted_blocks + piece_blocks - 1) / piece_blocks)),
                   {}};

  std::uint64_t offset = 0;
  for (bool at_end = false; !at_end;) {
    check_cancelled(options);
    const std::size_t n = read_in_parallel(source, buffer, buffer_length, offset, pool, threads);
    at_end = n < buffer_length;
    const std::size_t blocks = (n + length - 1) / length;
    const std::size_t pieces = (blocks + piece_blocks - 1) / piece_blocks;
    pool.for_each(pieces, threads, [&](std::size_t piece) {
      const std::size_t first = piece * piece_blocks;
      const std::size_t last = std::min<std::size_t>(blocks, first + piece_blocks);
      key_blocks(buffer, n, length, first, last, keys, lazy == nullptr);
      build.order_piece(keys, piece, first, last);
    });
    build.insert_round(keys, blocks, pieces, offset, n, buffer, lazy == nullptr);
    offset += n;
  }
}

void IndexBuild::from_signature(BlockIndex& index, SignatureSource& signature, const DiffOptions& options) {
  ThreadPool& pool = ThreadPool::instance();
  const unsigned threads = pool.threads_for(options.threads);
  const std::uint32_t length = signature.block_size();
  const std::uint64_t size = signature.source_size();
  const std::uint64_t total = blocks_of(size, length);
  index.reserve(std::min({signature.block_count_hint(), total, kReserveCap}), pool, threads);
  index.fingerprinted_ = true;
  index.source_ = nullptr;  // every digest comes with its block
  index.length_ = length;

  // Rounds of a quarter of a million blocks (6 MiB of keys): the bytes are not
  // read, so only the keys take memory. At most 1 GiB of the source per
  // round, so that its length fits a size_t on 32-bit machines too.
  constexpr std::uint64_t kPieceBlocks = std::uint64_t{1} << 14;
  const std::uint64_t round_blocks = std::max<std::uint64_t>(
      1, std::min<std::uint64_t>({total, kPieceBlocks * 16, (std::uint64_t{1} << 30) / length}));
  MappedArray<BlockKey> key_storage(static_cast<std::size_t>(round_blocks));
  BlockKey* const keys = key_storage.data();
  std::vector<BlockSignature> read(static_cast<std::size_t>(std::min<std::uint64_t>(round_blocks, 1 << 14)));
  IndexBuild build{index, pool, threads, length, kPieceBlocks,
                   std::vector<PieceOrder>(static_cast<std::size_t>((round_blocks + kPieceBlocks - 1) / kPieceBlocks)),
                   {}};

  std::uint64_t given = 0;
  while (given < total) {
    check_cancelled(options);
    const std::size_t blocks = static_cast<std::size_t>(std::min(round_blocks, total - given));
    for (std::size_t filled = 0; filled < blocks;) {
      const std::size_t got =
          signature.read_blocks(std::span(read.data(), std::min(read.size(), blocks - filled)));
      if (got == 0) throw Failure(Error{ErrorKind::cannot_read, 0, signature.name()});
      for (std::size_t i = 0; i < got; ++i) {
        BlockKey& key = keys[filled + i];
        key.weak = read[i].weak_hash;
        key.prefix = read[i].fingerprint;
        std::memcpy(key.digest, read[i].digest.data(), 16);
      }
      filled += got;
    }
    const std::size_t pieces = static_cast<std::size_t>((blocks + kPieceBlocks - 1) / kPieceBlocks);
    pool.for_each(pieces, threads, [&](std::size_t piece) {
      const std::size_t first = piece * kPieceBlocks;
      build.order_piece(keys, piece, first, std::min<std::size_t>(blocks, first + kPieceBlocks));
    });
    const std::uint64_t offset = given * length;
    const auto bytes = static_cast<std::size_t>(std::min<std::uint64_t>(std::uint64_t{blocks} * length, size - offset));
    build.insert_round(keys, blocks, pieces, offset, bytes, nullptr, true);
    given += blocks;
  }
}

void build_block_index(BlockIndex& index, Input& source, std::uint32_t block_size, const DiffOptions& options) {
  IndexBuild::from_source(index, source, block_size, options);
}

void build_block_index(BlockIndex& index, SignatureSource& signature, const DiffOptions& options) {
  IndexBuild::from_signature(index, signature, options);
}

}  // namespace varnick
