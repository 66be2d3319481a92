#include "block_index.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "failure.hpp"
#include "rolling_checksum.hpp"

namespace varnick {

namespace {

// Source reads of about 1 MiB: large enough that system calls cost nothing,
// small enough to stay in the cache while the blocks in it are digested.
constexpr std::uint32_t kReadBytes = 1 << 20;
// Blocks whose keys are computed, and buckets prefetched, before the first of
// them is digested: the digests hide the other blocks' cache misses.
constexpr std::uint32_t kBlocksPerBatch = 16;
// The most blocks the index is sized for up front: 2 GiB of block records.
constexpr std::uint64_t kReserveCap = std::uint64_t{1} << 26;
// Entries are numbered in 32 bits.
constexpr std::uint64_t kMaxEntries = std::numeric_limits<std::uint32_t>::max();

}  // namespace

void BlockIndex::resize_filter(std::uint64_t blocks) {
  unsigned word_bits = 1;
  while (word_bits < 40 && (std::uint64_t{64} << word_bits) < blocks * kFilterBitsPerBlock) ++word_bits;
  filter_ = MappedArray<std::uint64_t>(std::size_t{1} << word_bits);
  filter_shift_ = 64 - word_bits;
}

void BlockIndex::reserve(std::uint64_t blocks) {
  blocks = std::min(blocks, kMaxEntries);
  if (blocks > blocks_.size()) blocks_.resize(static_cast<std::size_t>(blocks));
  const std::uint64_t buckets = std::max<std::uint64_t>(1, (blocks + kLoad - 1) / kLoad);
  if (buckets_.size() == 0) {
    buckets_.resize(static_cast<std::size_t>(buckets));
    resize_filter(blocks);
  }
}

void BlockIndex::place(std::uint64_t mixed, std::uint32_t block) noexcept {
  std::size_t b = home_bucket(mixed);
  while (is_full(buckets_[b])) b = next_bucket(b);
  filter_[filter_word(mixed)] |= filter_bits(mixed);
  Bucket& bucket = buckets_[b];
  std::uint32_t slot = 0;
  while (bucket.tag[slot] != 0) ++slot;
  bucket.tag[slot] = tag_of(mixed);
  bucket.block[slot] = block;
}

// Doubles the table. Only when the source grew while it was read: the table
// is sized from the source's length when it is opened. Entries go back in
// block order, which keeps equal keys in ascending offset along each probe
// sequence.
void BlockIndex::grow_table() {
  buckets_ = MappedArray<Bucket>(buckets_.size() * 2);
  resize_filter(buckets_.size() * kLoad);
  for (std::uint32_t block = 0; block < stored_; ++block) place(mix(blocks_[block].weak, blocks_[block].prefix), block);
}

void BlockIndex::insert(std::uint32_t weak, std::uint32_t prefix, const SourceBlock& block) {
  // An earlier block with the same key and digest shadows this one.
  std::size_t bucket;
  std::uint32_t slots;
  if (find_key(weak, prefix, bucket, slots) &&
      confirm(bucket, slots, weak, prefix, nullptr, 0, block.strong_hash.data()) != nullptr) {
    return;
  }
  if (stored_ == kMaxEntries) throw Failure(Error{ErrorKind::too_many_blocks, 0, {}});
  if (stored_ == blocks_.size()) {
    blocks_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kMaxEntries, std::uint64_t{stored_} * 2 + 1024)));
  }
  if (stored_ + 1 > buckets_.size() * kLoad) grow_table();
  blocks_[stored_] = StoredBlock{block, weak, prefix};
  place(mix(weak, prefix), stored_);
  ++stored_;
}

const SourceBlock* BlockIndex::confirm(std::size_t b, std::uint32_t slots, std::uint32_t weak, std::uint32_t prefix,
                                       const std::uint8_t* window, std::uint32_t length,
                                       const std::uint8_t* digest) const noexcept {
  const std::uint32_t tag = tag_of(mix(weak, prefix));
  StrongHash computed;
  // Entries with this key lie in ascending offset along the probe sequence.
  for (;;) {
    const Bucket& bucket = buckets_[b];
    for (; slots != 0; slots &= slots - 1) {
      const StoredBlock& stored = blocks_[bucket.block[__builtin_ctz(slots)]];
      if (stored.weak != weak || stored.prefix != prefix) continue;  // a tag shared by chance
      if (digest == nullptr) {
        block_digest(window, length, computed.data());
        digest = computed.data();
      }
      if (std::memcmp(stored.block.strong_hash.data(), digest, 16) == 0) return &stored.block;
    }
    if (!is_full(bucket)) return nullptr;
    b = next_bucket(b);
    slots = tag_slots(buckets_[b], tag);
  }
}

void build_block_index(BlockIndex& index, Input& source, std::uint32_t block_size, const DiffOptions& options) {
  if (!source.is_open()) return;
  const std::uint32_t length = block_size;
  const std::uint64_t size_hint = source.size_hint();
  // Sized from the source's length, so that a source read as it was opened
  // never rehashes. Past kReserveCap blocks (only with small explicit block
  // lengths) the index grows as it fills instead: such sources often hold
  // few distinct blocks, and a mapping sized for all of them could exceed
  // what the system lends.
  index.reserve(std::min(index.block_count_ + (size_hint + length - 1) / length, kReserveCap));
  // Whole blocks per read; for a short source, just enough for all of it.
  const std::uint64_t wanted_blocks =
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(kReadBytes / length, size_hint / length + 1));
  const std::size_t buffer_length = static_cast<std::size_t>(wanted_blocks * length);
  const std::unique_ptr<std::uint8_t[]> storage(new std::uint8_t[buffer_length]);  // read before use
  std::uint8_t* const buffer = storage.get();

  struct Pending {
    std::uint32_t weak, prefix, size;
  };
  Pending batch[kBlocksPerBatch];
  std::uint64_t offset = 0;
  for (bool at_end = false; !at_end;) {
    check_cancelled(options);
    const std::size_t n = source.read_at(buffer, buffer_length, offset);
    at_end = n < buffer_length;
    for (std::size_t start = 0; start < n;) {
      std::uint32_t count = 0;
      for (std::size_t at = start; at < n && count < kBlocksPerBatch; at += length, ++count) {
        const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(length, n - at));
        RollingChecksum checksum;
        checksum.update(buffer + at, size);
        batch[count] = {checksum.weak_hash(), BlockIndex::window_prefix(buffer + at, size), size};
        index.prefetch_match(batch[count].weak, buffer + at, size);
      }
      // The batch's whole blocks are digested side by side; a short last
      // block, if any, on its own.
      const std::uint8_t* messages[kBlocksPerBatch];
      std::uint8_t digests[kBlocksPerBatch][16];
      std::uint32_t whole = 0;
      while (whole < count && batch[whole].size == length) {
        messages[whole] = buffer + start + std::size_t{whole} * length;
        ++whole;
      }
      block_digests(messages, length, whole, digests);
      if (whole < count) block_digest(buffer + start + std::size_t{whole} * length, batch[whole].size, digests[whole]);
      for (std::uint32_t i = 0; i < count; ++i) {
        SourceBlock block;
        block.offset = offset;
        std::memcpy(block.strong_hash.data(), digests[i], 16);
        index.insert(batch[i].weak, batch[i].prefix, block);
        ++index.block_count_;
        offset += batch[i].size;
        start += batch[i].size;
      }
    }
  }
}

}  // namespace varnick
