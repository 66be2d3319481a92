// Every routine of the engine that has a version for a particular
// processor, each beside its plain (portable) reference, behind one table
// chosen once, at first use, from one check of the processor.
//
// The table holds, per version: eight window keys at a time (the scan of a
// target unlike its source computes one key per byte), the filter's test of
// a batch of keys, the two fused as the scan runs them, MD5 digests of
// several blocks in vector lanes, a bucket's tag compare and the weak
// checksum's sums over a run of bytes.
// The last two run once per probe or per block, where a call through the
// table would cost more than they do: the hot code inlines them instead
// (tag_slots.hpp, weak_sums.hpp), picked when compiled, from what every
// processor of the build's kind has (SSE2 on x86-64); the table holds them
// too, so that every version is tested on every machine that can run it.
// The formulas the versions share are in formulas.hpp; prefetch_line in
// prefetch.hpp.
//
// Other processors (the cross builds: aarch64, s390x, i686) run the
// portable table, whose MD5 lanes are GCC's generic vectors.
#pragma once

#include <cstdint>

#include "rolling_checksum.hpp"

namespace varnick {

// The shortest window Kernels::keys_of_next_eight takes: the vector
// version's load of first bytes stays inside the bytes it reads anyway.
inline constexpr std::uint32_t kShortestEightsWindow = 16;
// The windows of one Kernels::scan_batch: keys made, and keys tested.
inline constexpr std::uint32_t kScanBatch = 32;

// The routines' types, which each version has.
using KeysOfNextEight = void(RollingChecksum& checksum, const std::uint8_t* window, std::uint32_t length,
                             bool fingerprinted, std::uint64_t keys[8]) noexcept;
using FilterHoldsEach = std::uint64_t(const std::uint64_t* filter, unsigned shift, const std::uint64_t* keys,
                                      std::uint32_t count) noexcept;
using ScanBatch = std::uint64_t(RollingChecksum& checksum, const std::uint8_t* window, std::uint32_t length,
                                bool fingerprinted, std::uint64_t* made, const std::uint64_t* filter, unsigned shift,
                                const std::uint64_t* tested) noexcept;
using DigestBlocks = void(const std::uint8_t* const* messages, std::uint32_t length, std::uint32_t count,
                          std::uint8_t (*out)[16]) noexcept;
using TagSlots = std::uint32_t(const std::uint32_t* tags, std::uint32_t tag) noexcept;
using AddBytes = void(const std::uint8_t* data, std::uint32_t length, std::uint32_t& a, std::uint32_t& b) noexcept;

struct Kernels {
  const char* name;

  // With `checksum` the state of the `length`-byte window at `window`
  // (length at least kShortestEightsWindow), rolls it on over the next
  // eight windows, leaving it at the last, and writes their keys (key_of
  // of their weak hash and window_key_prefix) to keys[0..8): keyed by their
  // first bytes, or by those bytes' fingerprints when `fingerprinted`.
  // Reads window[0 .. length + 8).
  KeysOfNextEight* keys_of_next_eight;

  // Bit i set when the filter of 64-bit words at `filter` (2^(64 - shift)
  // of them) holds keys[i]'s bits, for i below `count` (at most 64). The
  // filter is read with plain loads: no thread may be setting its bits.
  FilterHoldsEach* filter_holds_each;

  // The two together, as the scan runs them through windows that match
  // nothing: as keys_of_next_eight over the next kScanBatch windows, their
  // keys written to made[0..kScanBatch), each one's filter word (in a
  // filter of at least one word) prefetched; and returns what
  // filter_holds_each answers for tested[0..kScanBatch), which must not
  // overlap `made`. Reads window[0 .. length + kScanBatch).
  ScanBatch* scan_batch;

  // Writes to out[i] the MD5 digest of the `length` bytes at messages[i],
  // for i below `count`: block_digest's digests, several at a time.
  DigestBlocks* digest_blocks;

  // As tag_slots (tag_slots.hpp): `tags` 16-byte aligned.
  TagSlots* tag_slots;

  // As add_bytes (weak_sums.hpp).
  AddBytes* add_bytes;
};

// The table this processor runs: the fastest one it can, chosen once.
const Kernels& kernels() noexcept;

// The plain versions, which every machine runs.
extern const Kernels kPortableKernels;
#if defined(__x86_64__) && defined(__GNUC__)
// What every x86-64 has (SSE2), with AVX2 (Haswell and later), and with
// AVX-512's F, DQ, VL and BW (Skylake-X, Ice Lake, Zen 4 and later).
extern const Kernels kSse2Kernels;
extern const Kernels kAvx2Kernels;
extern const Kernels kAvx512Kernels;
#endif

namespace internal {
// Whether this processor can run `table` (for the tests, which run every
// table it can).
bool can_run(const Kernels& table) noexcept;
}  // namespace internal

// The versions that live in their own files (kernels/*.cpp); the digests'
// portable one is four lanes of GCC's generic vectors, whatever the
// processor.
KeysOfNextEight keys_of_next_eight_portable;
FilterHoldsEach filter_holds_each_portable;
ScanBatch scan_batch_portable;
DigestBlocks digest_blocks_in_fours;
#if defined(__x86_64__) && defined(__GNUC__)
KeysOfNextEight keys_of_next_eight_avx2;
FilterHoldsEach filter_holds_each_avx2;
KeysOfNextEight keys_of_next_eight_avx512;
FilterHoldsEach filter_holds_each_avx512;
ScanBatch scan_batch_avx2;
ScanBatch scan_batch_avx512;
DigestBlocks digest_blocks_in_eights_avx2;
#endif

}  // namespace varnick
