// The blocks of an index that share their key (weak hash and first bytes)
// with an earlier block but not its bytes, found by key and digest at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

namespace varnick {

// An open-addressing table from (key, MD5 digest) to a block's entry. The
// index's buckets hold one block per key; every other block with that key
// and other bytes lives here, so that the work for one window or one insert
// stays constant however many blocks share its key: a source of 32,768
// crafted blocks with one weak hash and the same first bytes used to cost
// 7 s to index (each insert walked every earlier block with the key), and a
// signature of 16,384 such blocks 13 s to scan 64 KiB against.
//
// Digests are MD5s of bytes anyone may choose, so the slot of an entry is
// taken from the key and the digest through a seed that differs from one
// table to the next: no input can be made to fall into one run of slots.
// Not safe for one writer and other readers at once; any number of readers
// once filled. 32 bytes per entry, at most twice that mapped.
class KeySharers {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  bool empty() const noexcept { return count_ == 0; }
  std::uint32_t size() const noexcept { return count_; }
  std::size_t memory_bytes() const noexcept { return slots_.capacity() * sizeof(Slot); }

  // The entry stored for `key` and the 16 bytes at `digest`, or kNone.
  // Cost: one or two cache lines.
  std::uint32_t find(std::uint64_t key, const std::uint8_t* digest) const noexcept {
    if (count_ == 0) return kNone;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = slot_of(key, digest) & mask;; at = (at + 1) & mask) {
      const Slot& slot = slots_[at];
      if (slot.entry == kNone) return kNone;
      if (slot.key == key && std::memcmp(slot.digest, digest, 16) == 0) return slot.entry;
    }
  }

  // Files `entry` under `key` and `digest`, which find() does not know yet.
  // Throws std::bad_alloc, leaving the table as it was.
  void add(std::uint64_t key, const std::uint8_t* digest, std::uint32_t entry) {
    if (slots_.empty()) {
      seed_ = spread(reinterpret_cast<std::uintptr_t>(this) ^
                     static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    }
    // At most half full, so that a miss ends within a few slots.
    if (2 * (std::size_t{count_} + 1) > slots_.size()) grow();
    put(slots_, key, digest, entry);
    ++count_;
  }

 private:
  struct Slot {
    std::uint64_t key = 0;
    std::uint8_t digest[16] = {};
    std::uint32_t entry = kNone;
  };

  // A 64-bit finaliser (a bijection that spreads every input bit).
  static std::uint64_t spread(std::uint64_t x) noexcept {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
  }
  std::size_t slot_of(std::uint64_t key, const std::uint8_t* digest) const noexcept {
    std::uint64_t low, high;
    std::memcpy(&low, digest, 8);
    std::memcpy(&high, digest + 8, 8);
    return static_cast<std::size_t>(spread(spread(key ^ seed_) ^ low ^ (high << 29 | high >> 35)));
  }
  void put(std::vector<Slot>& slots, std::uint64_t key, const std::uint8_t* digest, std::uint32_t entry) const noexcept {
    const std::size_t mask = slots.size() - 1;
    std::size_t at = slot_of(key, digest) & mask;
    while (slots[at].entry != kNone) at = (at + 1) & mask;
    slots[at].key = key;
    std::memcpy(slots[at].digest, digest, 16);
    slots[at].entry = entry;
  }
  void grow() {
    std::vector<Slot> grown(slots_.empty() ? 64 : slots_.size() * 2);
    for (const Slot& slot : slots_) {
      if (slot.entry != kNone) put(grown, slot.key, slot.digest, slot.entry);
    }
    slots_.swap(grown);
  }

  std::vector<Slot> slots_;
  std::uint32_t count_ = 0;
  std::uint64_t seed_ = 0;
};

}  // namespace varnick
