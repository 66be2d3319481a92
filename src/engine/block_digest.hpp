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

}  // namespace varnick
