// The block length of a signature made for `varnick fetch`: what a client
// downloads is the signature (22 bytes a block) plus, for each edit, about
// a block. Both together are least where the two are equal, for E edits at
// B = sqrt(22 * size / E); this takes E = 100 and the power of two above it.
// Measured against nginx on loopback, 256 MiB with 100 scattered edits,
// signature + download in bytes: 2048: 3.13 MB, 4096: 1.89 MB, 8192: 1.57 MB
// (this choice), 16384: 2.01 MB; with a 64 KiB insertion and a 1 MiB
// deletion, where fewer blocks change, 8192: 0.80 MB and 16384: 0.46 MB.
#pragma once

#include <cstdint>

namespace varnick::signature {

inline constexpr std::uint32_t kFetchBlockSizeLeast = 1024;
inline constexpr std::uint32_t kFetchBlockSizeMost = 1 << 20;
// The edits a fetch signature is sized for.
inline constexpr std::uint64_t kFetchEdits = 100;

// The smallest power of two B, within [kFetchBlockSizeLeast,
// kFetchBlockSizeMost], whose signature of a `size`-byte file, 22 * size / B
// bytes, is no larger than kFetchEdits blocks: B * B * kFetchEdits >= 22 * size.
constexpr std::uint32_t fetch_block_size(std::uint64_t size) noexcept {
  std::uint64_t block = kFetchBlockSizeLeast;
  // Compared as B * E >= 22 * size / B, so that nothing overflows.
  while (block < kFetchBlockSizeMost && block * kFetchEdits < 22 * (size / block)) block *= 2;
  return static_cast<std::uint32_t>(block);
}

}  // namespace varnick::signature
