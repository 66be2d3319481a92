// The strong digest that confirms a weak-checksum match.
#pragma once

#include <array>
#include <cstdint>

namespace varnick {

using StrongHash = std::array<std::uint8_t, 16>;

// Writes the raw 16-byte MD5 digest of `length` bytes at `data` to `out`.
// A length of 0 gives the digest of empty input. Cost: about one MD5
// compression per 64 bytes plus one for the padding.
void block_digest(const std::uint8_t* data, std::uint32_t length, std::uint8_t out[16]) noexcept;

// Writes to out[i] the MD5 digest of the `length` bytes at messages[i], for
// i below `count`: the same digests as block_digest, several at a time in
// vector lanes. Cost: about a quarter of count separate digests where AVX2
// is available.
void block_digests(const std::uint8_t* const* messages, std::uint32_t length, std::uint32_t count,
                   std::uint8_t (*out)[16]) noexcept;

class Input;

// Writes to `out` the MD5 digest of the `length` bytes of `input` at
// `offset`, read with Input::read_shared a piece at a time, so that any
// block length needs only a small buffer. False when they cannot all be read.
bool input_digest(const Input& input, std::uint64_t offset, std::uint32_t length, std::uint8_t out[16]) noexcept;

}  // namespace varnick
