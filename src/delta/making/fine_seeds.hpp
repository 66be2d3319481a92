// Finer seeds for the approximate matcher: exact matches of a few bytes,
// found where the comparison's blocks are too coarse. A code change leaves
// the same instructions with other addresses every ten or twenty bytes, so
// that few 64-byte blocks of a rebuilt library match (57-66% of its bytes
// lie in one); a match of 16 bytes finds where such code sits in the
// source, and the matcher grows it through the bytes that mostly agree.
//
// The index holds, for every `step`-th position of the source, the high 32
// bits of its kSeedLength bytes' hash and the position, one entry per slot
// (a later position with the same slot takes it over): 8 bytes a slot, one
// slot for every `step` source bytes rounded up to a power of two, or half
// that where it would pass half the source's size: a quarter to a half of
// it at the steps the levels use (32 and 16). The matcher looks up every
// position of a gap it searches, but for the stretches that already agree
// with the diagonal it follows (skipped 64 bytes at a time) and those
// after a gap has given no seed for a while, so that a match of
// kSeedLength + step - 1 bytes or more there is seen unless its slot was
// taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "varnick/input.hpp"

namespace varnick::delta {

// The bytes a seed's hash covers. Seeds shorter than 16 bytes do not pay
// (ApproximateEffort::seed_least); hashing 12 found as small deltas (within
// 0.1% on every real pair) but read the source for 110,000 matches of 12
// to 15 bytes on a SQLite pair, a system call each.
constexpr std::size_t kSeedLength = 16;

// The hash of the kSeedLength bytes at `bytes`.
inline std::uint64_t seed_hash(const std::uint8_t* bytes) {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  std::memcpy(&low, bytes, 8);
  std::memcpy(&high, bytes + 8, 8);
  const std::uint64_t mixed = (low ^ (high * 0xC2B2AE3D27D4EB4Full)) * 0x9E3779B97F4A7C15ull;
  return mixed ^ (mixed >> 29);
}

class SeedIndex {
 public:
  // Reads the `source_size` bytes of `source` once, front to back. A source
  // of 2^32 steps or more, or a step of 0, leaves the index empty. Throws as
  // read_exactly (input_reading.hpp), Cancelled when interrupted, and
  // std::bad_alloc.
  SeedIndex(Input& source, std::uint64_t source_size, std::uint64_t step, const std::atomic<bool>* cancel);

  // A source offset whose kSeedLength bytes may be those hashed to `hash`
  // (the caller compares them), or nothing. A few nanoseconds, a cache miss
// unless prefetched.
  std::optional<std::uint64_t> candidate(std::uint64_t hash) const {
    if (slots_.empty()) return std::nullopt;
    const Slot& slot = slots_[static_cast<std::size_t>(hash & mask_)];
    if (slot.check != static_cast<std::uint32_t>(hash >> 32) || slot.position == 0) return std::nullopt;
    return std::uint64_t{slot.position - 1} * step_;
  }

  void prefetch(std::uint64_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[static_cast<std::size_t>(hash & mask_)]);
  }

  bool empty() const { return slots_.empty(); }

  // The source's bytes, through the input the index was made from (the
  // writer gives it a cache of its own, apart from the one the planner and
  // the batches share). Throws as read_exactly.
  void read(std::uint8_t* buffer, std::size_t length, std::uint64_t offset) const;

 private:
  struct Slot {
    std::uint32_t check = 0;     // the hash's high half
    std::uint32_t position = 0;  // the offset over the step, plus one; 0: empty
  };
  Input& source_;
  std::uint64_t step_ = 0;
  std::uint64_t mask_ = 0;
  std::vector<Slot> slots_;
};

}  // namespace varnick::delta
