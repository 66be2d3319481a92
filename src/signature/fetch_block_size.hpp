// What a signature made for `varnick fetch` (version 2) is sized by: the
// length of each block's digest and the block length.
//
// Digest: a block of the new file is taken from a seed when a window of the
// seed has the block's 48-bit key (weak checksum and fingerprint) and the
// first D bytes of its MD5. A window whose bytes differ passes both by
// chance with odds of about 2^-(key bits + 8 D) for each block it is
// compared with; the whole file's SHA-256 then catches the wrong block, but
// the fetch fails (and fails again when run again, the same bytes meeting
// the same blocks). With W windows scanned and N blocks there are W N such
// comparisons. The key is credited with 24 of its 48 bits only: the weak
// checksum's halves vary little over low-entropy data (text, sparse
// images), so keys meet far more often there than on random bytes. D is the
// least whole number of bytes for which a seed as long as the file gives
// odds below 2^-32: 8 D >= log2(W) + log2(N) - 24 + 32. That is 7 bytes for
// 1 GiB at 16 KiB blocks, 9 for 1 TiB at 512 KiB; never below 4 nor above
// the whole 16.
//
// Block length: what a client downloads is the signature (6 + D bytes a
// block) plus, for each edit, about a block. For E edits the sum,
// blocks * (6 + D) + E * B, is least near B = sqrt((6 + D) * size / E); this
// takes E = 100 and the multiple of 1 KiB that makes the sum least.
// Measured against nginx on loopback, 1 GiB with 100 scattered edits,
// bytes sent with the signature: 8 KiB 2.72 MB, 12 KiB (this choice, 13
// bytes a block) 2.41 MB, 16 KiB 2.57 MB, 24 KiB 3.11 MB; version 1 at its
// 16 KiB, 22 bytes a block, 3.16 MB. With a 64 KiB insertion and a 1 MiB
// deletion, where fewer blocks change, 12 KiB sends 1.22 MB, 24 KiB 0.69.
#pragma once

#include <bit>
#include <cstdint>

#include "signature_format.hpp"

namespace varnick::signature {

inline constexpr std::uint32_t kFetchBlockSizeLeast = 1024;
inline constexpr std::uint32_t kFetchBlockSizeMost = 1 << 20;
// The edits a fetch signature is sized for.
inline constexpr std::uint64_t kFetchEdits = 100;
// The odds a false match is held to, as a power of two, and the bits of
// the key counted towards them.
inline constexpr unsigned kFalseMatchBits = 32;
inline constexpr unsigned kCreditedKeyBits = 24;

// The bytes of each block's MD5 a version 2 signature of a `size`-byte file
// at `block_size` keeps (above).
constexpr std::uint32_t fetch_digest_bytes(std::uint64_t size, std::uint32_t block_size) noexcept {
  const std::uint64_t blocks = size / block_size + (size % block_size != 0 ? 1 : 0);
  // Ceilings of the logarithms, so that the odds are never understated.
  const unsigned bits = static_cast<unsigned>(std::bit_width(size > 1 ? size - 1 : 0)) +
                        static_cast<unsigned>(std::bit_width(blocks > 1 ? blocks - 1 : 0)) + kFalseMatchBits;
  const unsigned needed = bits > kCreditedKeyBits ? (bits - kCreditedKeyBits + 7) / 8 : 0;
  return needed < kLeastDigestBytes ? kLeastDigestBytes : needed > kMostDigestBytes ? kMostDigestBytes : needed;
}

// Bytes of a version 2 signature's blocks, and what kFetchEdits edits cost
// in blocks to download, at `block_size`.
constexpr std::uint64_t fetch_cost(std::uint64_t size, std::uint32_t block_size) noexcept {
  const std::uint64_t blocks = size / block_size + (size % block_size != 0 ? 1 : 0);
  return blocks * (kBlockKeyBytes + fetch_digest_bytes(size, block_size)) + kFetchEdits * block_size;
}

// The multiple of kFetchBlockSizeLeast, up to kFetchBlockSizeMost, whose
// fetch_cost is least (the shortest of equals). At most 1,024 candidates.
constexpr std::uint32_t fetch_block_size(std::uint64_t size) noexcept {
  std::uint32_t best = kFetchBlockSizeLeast;
  std::uint64_t best_cost = fetch_cost(size, best);
  for (std::uint32_t block = 2 * kFetchBlockSizeLeast; block <= kFetchBlockSizeMost; block += kFetchBlockSizeLeast) {
    const std::uint64_t cost = fetch_cost(size, block);
    if (cost < best_cost) {
      best = block;
      best_cost = cost;
    }
  }
  return best;
}

}  // namespace varnick::signature
