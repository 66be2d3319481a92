// The strong digest that confirms a weak-checksum match.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace varnick {

using StrongHash = std::array<std::uint8_t, 16>;

// Writes the raw 16-byte MD5 digest of `length` bytes at `data` to `out`.
// A length of 0 gives the digest of empty input. Cost: about one MD5
// compression per 64 bytes plus one for the padding.
void block_digest(const std::uint8_t* data, std::uint32_t length, std::uint8_t out[16]) noexcept;

// Writes to out[i] the MD5 digest of the `length` bytes at messages[i], for
// i below `count`: the same digests as block_digest, several at a time in
// vector lanes (Kernels::digest_blocks of the processor's table). Cost:
// about a quarter of count separate digests where AVX2 is available.
void block_digests(const std::uint8_t* const* messages, std::uint32_t length, std::uint32_t count,
                   std::uint8_t (*out)[16]) noexcept;

// Blocks digested side by side by block_digests, at most: one AVX2 batch.
inline constexpr std::uint32_t kDigestBatch = 8;

// Calls visit(i, bytes, size, digest) for each block i in first..last of
// buffer[0..n), cut into blocks of `length` bytes (the last possibly
// shorter); `digest` is the block's MD5 when `with_digests`, else null. Whole
// blocks are digested kDigestBatch at a time.
template <typename Visit>
void for_each_block(const std::uint8_t* buffer, std::size_t n, std::uint32_t length, std::size_t first,
                    std::size_t last, bool with_digests, Visit&& visit) noexcept {
  for (std::size_t start = first; start < last;) {
    const std::uint8_t* messages[kDigestBatch];
    std::uint32_t whole = 0;
    for (; whole < kDigestBatch && start + whole < last && (start + whole + 1) * length <= n; ++whole) {
      messages[whole] = buffer + (start + whole) * length;
    }
    std::uint8_t digests[kDigestBatch][16];
    if (whole > 0) {
      if (with_digests) block_digests(messages, length, whole, digests);
      for (std::uint32_t i = 0; i < whole; ++i) visit(start + i, messages[i], length, with_digests ? digests[i] : nullptr);
      start += whole;
      continue;
    }
    // The short last block.
    const std::uint8_t* block = buffer + start * length;
    const auto size = static_cast<std::uint32_t>(n - start * length);
    if (with_digests) block_digest(block, size, digests[0]);
    visit(start, block, size, with_digests ? digests[0] : nullptr);
    ++start;
  }
}

class Input;

// Writes to `out` the MD5 digest of the `length` bytes of `input` at
// `offset`, read with Input::read_shared: within a page, through the pages
// this thread read last; else a piece at a time, so that any block length
// needs only a small buffer. False when they cannot all be read.
bool input_digest(const Input& input, std::uint64_t offset, std::uint32_t length, std::uint8_t out[16]) noexcept;

}  // namespace varnick
