#include "block_table.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "failure.hpp"
#include "thread_pool.hpp"

namespace varnick {

namespace {

// Entries of a shard are numbered in 32 bits.
constexpr std::uint64_t kMaxEntries = std::numeric_limits<std::uint32_t>::max();
// How many blocks ahead of a deferring shard's appends their line is
// fetched: a line holds two or three, and a shard appends one block in
// every 64 or so.
constexpr std::uint64_t kAppendAhead = 4;

}  // namespace

std::uint64_t BlockTable::distinct_blocks() const noexcept {
  std::uint64_t stored = 0;
  for (std::uint32_t s = 0; s < shard_count_; ++s) stored += shards_[s].stored;
  return stored;
}

std::size_t BlockTable::memory_bytes() const noexcept {
  std::size_t bytes = filter_.mapped_bytes();
  bytes += bucket_store_.mapped_bytes() + block_store_.mapped_bytes() + first_.mapped_bytes();
  for (std::uint32_t s = 0; s < shard_count_; ++s) {
    bytes += shards_[s].buckets.own_bytes() + shards_[s].blocks.own_bytes() + shards_[s].sharers.memory_bytes();
  }
  return bytes;
}

void BlockTable::resize_filter(std::uint64_t blocks) {
  unsigned word_bits = 1;
  while (word_bits < 40 && (std::uint64_t{64} << word_bits) < blocks * kFilterBitsPerBlock) ++word_bits;
  filter_ = MappedArray<std::uint64_t>(std::size_t{1} << word_bits);
  filter_shift_ = 64 - word_bits;
  filter_capacity_ = std::max<std::uint64_t>(blocks, 1);
}

template <typename Visit>
void BlockTable::for_each_key(const Shard& shard, Visit visit) {
  for (std::size_t b = 0; b < shard.buckets.size(); ++b) {
    const Bucket& bucket = shard.buckets[b];
    for (std::uint32_t slot = 0; slot < kSlots && bucket.tag[slot] != 0; ++slot) {
      const std::uint32_t entry = bucket.block[slot];
      visit(entry, std::uint64_t{shard.blocks[entry].key_high} << 32 | bucket.tag[slot]);
    }
  }
}

// Sets every stored key's bits in a filter just resized.
void BlockTable::refill_filter() noexcept {
  for (std::uint32_t s = 0; s < shard_count_; ++s) {
    for_each_key(shards_[s],
                 [this](std::uint32_t, std::uint64_t mixed) { filter_[word_of(mixed)] |= filter_bits(mixed); });
  }
}

void BlockTable::reserve(std::uint64_t blocks, ThreadPool& pool, unsigned threads) {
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

void BlockTable::place(Shard& shard, std::uint64_t mixed, std::uint32_t block, bool set_filter) noexcept {
  std::size_t b = home_bucket(shard, mixed);
  while (is_full(shard.buckets[b])) b = next_bucket(shard, b);
  // Shards are filled on several threads at once; the filter is shared.
  if (set_filter) {
    std::atomic_ref<std::uint64_t>(filter_[word_of(mixed)]).fetch_or(filter_bits(mixed), std::memory_order_relaxed);
  }
  Bucket& bucket = shard.buckets[b];
  std::uint32_t slot = 0;
  while (bucket.tag[slot] != 0) ++slot;
  bucket.tag[slot] = tag_of(mixed);
  bucket.block[slot] = block;
}

// Doubles a shard's table: when more blocks came than the source's length
// promised. Each key has one block in the table, so the order in which they
// go back does not matter; they go in the order they were stored.
void BlockTable::grow_shard(Shard& shard) {
  // The keys, whose low halves are only in the old table's tags.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> placed;
  placed.reserve(shard.placed);
  for_each_key(shard, [&placed](std::uint32_t entry, std::uint64_t mixed) { placed.emplace_back(entry, mixed); });
  std::sort(placed.begin(), placed.end());
  shard.buckets.reset(std::max<std::size_t>(1, shard.buckets.size() * 2));
  for (const auto& [entry, mixed] : placed) place(shard, mixed, entry, false);
}

std::uint32_t BlockTable::placed_entry(Probe probe, std::uint64_t mixed) const noexcept {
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
    probe.slots = tag_slots(shard.buckets[b].tag, tag);
  }
}

bool BlockTable::insert(std::uint32_t s, std::uint64_t mixed, std::uint64_t offset, const std::uint8_t* bytes,
                        std::uint32_t size, const std::uint8_t* digest, EntryBytes& nearby) {
  Shard& shard = shards_[s];
  if (shard.deferring) {
    // Stored for now; settling may find an earlier block with its bytes.
    std::uint8_t& first = round_firsts_[static_cast<std::size_t>(offset / length_ - block_count_)];
    first = 1;
    defer(shard, mixed, offset, bytes, size, nearby);
    return first != 0;
  }
  return insert_now(shard, mixed, offset, bytes, size, digest, nearby, true);
}

bool BlockTable::insert_now(Shard& shard, std::uint64_t mixed, std::uint64_t offset, const std::uint8_t* bytes,
                            std::uint32_t size, const std::uint8_t* digest, EntryBytes& nearby, bool set_filter) {
  // An earlier block with the same key and digest shadows this one: the
  // placed block with the key, or one of the key's sharers.
  StrongHash own{};
  if (digest != nullptr) std::memcpy(own.data(), digest, 16);
  bool shares_key = false;
  Probe probe;
  if (find(mixed, probe, set_filter)) {
    if (const std::uint32_t first = placed_entry(probe, mixed); first != KeySharers::kNone) {
      shares_key = true;
      if (digest == nullptr) {
        // A deferred block is read again, beside the earlier one (not
        // through `nearby`, whose slot the earlier one may take).
        std::uint8_t again[EntryBytes::kMostCached];
        if (bytes == nullptr && size <= EntryBytes::kMostCached && source_->read_shared(again, size, offset) == size) {
          bytes = again;
        }
        // Equal bytes: equal digests, without making either.
        const std::uint64_t first_offset = shard.blocks[first].block.offset();
        const std::uint64_t first_size = std::min<std::uint64_t>(length_, source_size_ - first_offset);
        if (const std::uint8_t* earlier =
                first_size == size && bytes != nullptr ? nearby.get(*this, first_offset, size) : nullptr;
            earlier != nullptr && std::memcmp(earlier, bytes, size) == 0) {
          return false;
        }
        if (bytes != nullptr) {
          block_digest(bytes, size, own.data());
        } else if (!input_digest(*source_, offset, size, own.data())) {
          // The source no longer gives the block's bytes: left out, as a
          // block that repeats one, whose bytes no lookup could confirm.
          return false;
        }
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
  StoredBlock& stored = shard.blocks[shard.stored];
  if (digest != nullptr || stored.block.offset() != offset || stored.key_high != high_of(mixed)) {
    SourceBlock block;
    block.strong_hash = own;
    block.set_offset(offset);
    stored = StoredBlock{block, high_of(mixed)};
  }
  // Else a settling block already in its place, left as it is, so that
  // its line goes back to memory unwritten: the digest's bytes, which
  // hold its key's low half, count only once its digested bit is set.
  if (digest != nullptr) shard.digested[shard.stored / 64] |= std::uint64_t{1} << (shard.stored % 64);
  if (!shares_key) {
    place(shard, mixed, shard.stored, set_filter);
    ++shard.placed;
  }
  ++shard.stored;
  return true;
}

void BlockTable::defer(Shard& shard, std::uint64_t mixed, std::uint64_t offset, const std::uint8_t* bytes,
                       std::uint32_t size, EntryBytes& nearby) {
  const std::uint64_t count = std::uint64_t{shard.stored} + shard.pending;
  if (count == kMaxEntries) {
    // Numbered as far as 32 bits go: insert at once, the bytes at hand.
    settle_shard(shard, nearby);
    shard.deferring = false;
    if (!insert_now(shard, mixed, offset, bytes, size, nullptr, nearby, true)) {
      round_firsts_[static_cast<std::size_t>(offset / length_ - block_count_)] = 0;
    }
    return;  // the block, appended no more
  }
  if (count == shard.blocks.size()) {
    const auto grown = static_cast<std::size_t>(std::min<std::uint64_t>(kMaxEntries, count * 2 + 1024));
    shard.blocks.resize(grown);
    shard.digested.resize((grown + 63) / 64);
  }
  // Only this shard's thread writes the filter's words of its keys, and no
  // one reads them before the round ends: no read-modify-write is needed.
  std::atomic_ref<std::uint64_t> word(filter_[word_of(mixed)]);
  const std::uint64_t bits = filter_bits(mixed);
  const std::uint64_t before = word.load(std::memory_order_relaxed);
  word.store(before | bits, std::memory_order_relaxed);
  StoredBlock appended{};
  const std::uint32_t tag = tag_of(mixed);
  std::memcpy(appended.block.strong_hash.data(), &tag, 4);
  appended.block.set_offset(offset);
  appended.key_high = high_of(mixed);
  shard.blocks[static_cast<std::size_t>(count)] = appended;
  // The shards' 64 streams of appends are too many for the processor to
  // follow: fetch the line a few blocks on before it is written.
  if (count + kAppendAhead < shard.blocks.size()) {
    __builtin_prefetch(&shard.blocks[static_cast<std::size_t>(count + kAppendAhead)], 1);
  }
  ++shard.pending;
  // Admitted: most often by chance (at most 0.5% of new keys once the
  // filter is full), but where blocks repeat, nearly always. Each such
  // block costs two reads of the source when settled, against one miss in
  // main memory for an insert now: once more than one in sixteen of the
  // latest blocks were admitted (a stretch of about 20 in a row), insert now.
  constexpr std::uint32_t kMostAdmitted = 320;
  if ((before & bits) != bits) {
    shard.admitted -= shard.admitted != 0;
  } else if ((shard.admitted += 16) > kMostAdmitted) {
    settle_shard(shard, nearby);
    shard.deferring = false;
  }
}

void BlockTable::settle_shard(Shard& shard, EntryBytes& nearby) {
  // How many blocks ahead a bucket is prefetched: the buckets are mostly in
  // the cache by now, but not all in the nearest one.
  constexpr std::uint32_t kAhead = 16;
  const auto key_at = [&shard](std::uint32_t entry) {
    std::uint32_t tag;
    std::memcpy(&tag, shard.blocks[entry].block.strong_hash.data(), 4);
    return std::uint64_t{shard.blocks[entry].key_high} << 32 | tag;
  };
  const std::uint32_t from = shard.stored;
  const std::uint32_t end = from + shard.pending;
  shard.pending = 0;
  for (std::uint32_t entry = from; entry < end; ++entry) {
    if (entry + kAhead < end) prefetch_line(&shard.buckets[home_bucket(shard, key_at(entry + kAhead))]);
    const std::uint64_t mixed = key_at(entry);
    const std::uint64_t offset = shard.blocks[entry].block.offset();
    const auto size = static_cast<std::uint32_t>(std::min<std::uint64_t>(length_, source_size_ - offset));
    // Its bytes are at hand while its round is being read; else read again
    // if needed.
    const std::uint8_t* bytes =
        offset >= nearby.round_offset && offset + size <= nearby.round_offset + nearby.round_length
            ? nearby.round_bytes + (offset - nearby.round_offset)
            : nullptr;
    // Stored again at shard.stored, never past `entry`.
    const bool stored = insert_now(shard, mixed, offset, bytes, size, nullptr, nearby, false);
    if (stored) continue;
    const std::uint64_t number = offset / length_;
    if (number >= block_count_) {
      round_firsts_[static_cast<std::size_t>(number - block_count_)] = 0;
    } else {
      std::atomic_ref<std::uint64_t>(first_[static_cast<std::size_t>(number / 64)])
          .fetch_and(~(std::uint64_t{1} << (number % 64)), std::memory_order_relaxed);
    }
  }
}

void BlockTable::settle(ThreadPool& pool, unsigned threads) {
  pool.for_each(shard_count_, threads, [this](std::size_t s) {
    if (shards_[s].pending == 0) return;
    EntryBytes nearby;
    settle_shard(shards_[s], nearby);
  });
}

const std::uint8_t* BlockTable::EntryBytes::get(const BlockTable& index, std::uint64_t offset,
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

void BlockTable::set_digest(const Shard& shard, std::uint32_t entry, const StrongHash& digest) const noexcept {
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

bool BlockTable::digest_of(const Shard& shard, std::uint32_t entry, StrongHash& out, SourcePages* pages) const noexcept {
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
  if (!input_digest(*source_, offset, size, out.data(), pages)) return false;
  set_digest(shard, entry, out);
  return true;
}

const SourceBlock* BlockTable::confirm(std::uint64_t mixed, const std::uint8_t* window, std::uint32_t length,
                                       const std::uint8_t* digest, SourcePages* pages) const noexcept {
  Probe probe;
  if (!find(mixed, probe)) return nullptr;
  const std::uint32_t entry = placed_entry(probe, mixed);
  if (entry == KeySharers::kNone) return nullptr;
  const Shard& shard = *probe.shard;
  StrongHash computed;
  if (digest == nullptr) {
    block_digest(window, length, computed.data());
    digest = computed.data();
  }
  if (digest_bytes_ < 16) {
    // Compared as stored: the bytes the blocks do not keep are zero.
    if (digest != computed.data()) std::memcpy(computed.data(), digest, 16);
    std::memset(computed.data() + digest_bytes_, 0, 16 - digest_bytes_);
    digest = computed.data();
  }
  const SourceBlock* found = nullptr;
  StrongHash known;
  if (digest_of(shard, entry, known, pages) && std::memcmp(known.data(), digest, 16) == 0) {
    found = &shard.blocks[entry].block;
  } else if (const std::uint32_t sharer = shard.sharers.find(mixed, digest); sharer != KeySharers::kNone) {
    found = &shard.blocks[sharer].block;
  }
  return found != nullptr && found->offset() + length <= source_size_ ? found : nullptr;
}

void BlockTable::begin_round(std::uint64_t blocks, std::uint64_t source_size, std::uint8_t* firsts) {
  source_size_ = source_size;
  round_firsts_ = firsts;
  first_.resize(static_cast<std::size_t>((block_count_ + blocks + 63) / 64));
}

void BlockTable::end_round(const std::uint8_t* firsts, std::uint64_t blocks, bool short_last_block, ThreadPool& pool,
                           unsigned threads) {
  // The bits are set a word at a time on all threads: shards setting them
  // as they insert would all fight over the same words, neighbouring blocks
  // being in any shard.
  constexpr std::uint64_t kWordsPerTask = 1 << 12;
  const std::uint64_t first_number = block_count_;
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
      first_[static_cast<std::size_t>(word)] |= bits;
    }
  });
  block_count_ = end_number;
  whole_blocks_ = block_count_ - (short_last_block ? 1 : 0);
  // A source longer than its length promised: keep the filter sized. The
  // filter is made again from the buckets, so every block goes there first.
  std::uint64_t appended = 0;
  for (std::uint32_t s = 0; s < shard_count_; ++s) appended += shards_[s].pending;
  if (const std::uint64_t stored = distinct_blocks() + appended; stored > 2 * filter_capacity_) {
    settle(pool, threads);
    resize_filter(stored * 2);
    refill_filter();
  }
}

}  // namespace varnick
