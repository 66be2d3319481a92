// The strong digest that confirms a weak-checksum match.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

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

// The source's pages one reader last read for the digests it makes on
// demand, for one reader (a walk of the scan) at a time. The blocks a scan
// confirms lie beside each other in the source (a file's blocks in a tar,
// a function's in a library), and a read of a few dozen bytes costs a
// system call: on a 64 MB tar pair the scan digested 278,000 blocks, one
// read each, that lay in 12,400 pages; 16 pages a reader, read whole, take
// 29,000 reads. Its memory is taken as pages are first read, 64 KiB at most.
class SourcePages {
 public:
  static constexpr std::uint32_t kPageBytes = 4096;
  static constexpr std::size_t kPages = 16;

  // The `length` bytes at `offset`, within one page, there until the next
  // call; null where they cannot be had (the input ends first, a read
  // fails, no memory).
  const std::uint8_t* bytes(const Input& input, std::uint64_t offset, std::uint32_t length) noexcept;

 private:
  struct Page {
    std::uint64_t serial = 0;  // whose page: Input::serial()
    std::uint64_t number = 0;
    std::uint32_t filled = 0;
    std::uint64_t used = 0;  // 0: empty
    std::unique_ptr<std::uint8_t[]> bytes;
  };
  std::array<Page, kPages> pages_;
  std::uint64_t clock_ = 0;
};

// Writes to `out` the MD5 digest of the `length` bytes of `input` at
// `offset`, read with Input::read_shared: within a page, through `pages`
// when given; else a piece at a time, so that any block length needs only
// a small buffer. False when they cannot all be read.
bool input_digest(const Input& input, std::uint64_t offset, std::uint32_t length, std::uint8_t out[16],
                  SourcePages* pages = nullptr) noexcept;

}  // namespace varnick
