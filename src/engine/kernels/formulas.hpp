// The formulas that the plain and the vector versions of the kernels both
// compute: the index's key of a window, and the filter's word and bits of a
// key. Each is written once, as a constexpr template over its word, which
// is an unsigned integer or a vector of them (GCC's vector extension), so
// that a lane of a vector version computes exactly what the plain version
// does. The words are taken by reference: a vector of 32 bytes passed by
// value would change the calling convention between builds with and without
// AVX.
#pragma once

#include <cstdint>
#include <cstring>

#include "varnick/signature.hpp"

namespace varnick {

// The multiplier and shift of the key's finaliser (the first round of
// MurmurHash3's 64-bit finaliser), which spreads keys whose weak hashes
// crowd together.
inline constexpr std::uint64_t kKeyMultiplier = 0xff51afd7ed558ccdULL;
inline constexpr unsigned kKeyShift = 33;

// Mixes `key`, a window's (first bytes << 32) | weak hash, into the index's
// key: its top bits pick the shard, the next 32 the bucket, its low half is
// the tag, never 0 (which marks a free slot). The finaliser is a bijection,
// so apart from the low halves 0 and 1, which meet, equal keys mean equal
// weak hashes and first bytes.
template <typename Word>
constexpr void mix_key(Word& key) noexcept {
  key ^= key >> kKeyShift;
  key *= kKeyMultiplier;
  key ^= key >> kKeyShift;
  key |= Word(((key << 32) == 0) & 1);  // a low half of 0 becomes 1
}

// The key of a window from its weak hash and first bytes (window_prefix, or
// their fingerprint in an index built from a signature).
constexpr std::uint64_t key_of(std::uint32_t weak_hash, std::uint32_t prefix) noexcept {
  std::uint64_t key = (std::uint64_t{prefix} << 32) | weak_hash;
  mix_key(key);
  return key;
}

// The first four bytes of a window or block (fewer for a shorter one, the
// missing bytes zero), as the machine loads them.
inline std::uint32_t window_prefix(const std::uint8_t* window, std::uint32_t length) noexcept {
  std::uint32_t prefix = 0;
  if (length >= 4) {
    std::memcpy(&prefix, window, 4);  // a fixed length compiles to one load
  } else {
    for (std::uint32_t i = 0; i < length; ++i) prefix |= std::uint32_t{window[i]} << (8 * i);
  }
  return prefix;
}

// What of a window's first bytes its key takes: the bytes themselves, or
// their fingerprint (block_fingerprint, whose formula is fingerprint_of) in
// an index built from a signature, which carries no bytes.
inline std::uint32_t window_key_prefix(const std::uint8_t* window, std::uint32_t length, bool fingerprinted) noexcept {
  return fingerprinted ? block_fingerprint(window, length) : window_prefix(window, length);
}

// The filter: a power of two of 64-bit words, four bits of one word per
// key, taken from the key itself (already well mixed): the word from its
// top bits (`shift` is 64 less the log of the word count), so that each
// shard's keys fall in words of their own, the bits from its low bits,
// which pick neither shard nor word.
template <typename Word>
constexpr void filter_word_of(const Word& key, unsigned shift, Word& word) noexcept {
  word = key >> shift;
}
template <typename Word>
constexpr void filter_bits_of(const Word& key, Word& bits) noexcept {
  const Word one = Word{} + 1;
  bits = (one << (key & 63)) | (one << ((key >> 6) & 63)) | (one << ((key >> 12) & 63)) | (one << ((key >> 18) & 63));
}
constexpr std::uint64_t filter_bits(std::uint64_t key) noexcept {
  std::uint64_t bits = 0;
  filter_bits_of(key, bits);
  return bits;
}
constexpr std::uint64_t filter_word(std::uint64_t key, unsigned shift) noexcept {
  std::uint64_t word = 0;
  filter_word_of(key, shift, word);
  return word;
}

// Worked by hand: the low half 0 becomes 1; bits 0, 6, 12 and 18 of a key
// pick its four filter bits.
static_assert(key_of(0, 0) == 1);
static_assert(filter_bits(0) == 1 && filter_bits(0x3F) == (std::uint64_t{1} << 63 | 1 | 1));
static_assert(filter_bits((7u << 18) | (5u << 12) | (9u << 6) | 2u) ==
              (std::uint64_t{1} << 7 | std::uint64_t{1} << 5 | std::uint64_t{1} << 9 | 4));
static_assert(filter_word(0xF000000000000000ull, 60) == 0xF);

}  // namespace varnick
