// The index keys of the windows that follow a window, eight at a time: the
// rolling checksum's eight steps as prefix sums, and the key's finaliser in
// vector lanes. The scan of a target unlike its source computes one key per
// byte, and this is most of that work.
#pragma once

#include <cstdint>

#include "rolling_checksum.hpp"

namespace varnick {

// The shortest window keys_of_next_eight takes: its load of first bytes
// stays inside the bytes it reads anyway.
inline constexpr std::uint32_t kShortestEightsWindow = 16;

// Whether keys_of_next_eight can run on this processor (AVX2).
bool have_eight_keys() noexcept;

// With `checksum` the state of the `length`-byte window at `window` (length
// at least kShortestEightsWindow), rolls it on over the next eight windows,
// leaving it at the last, and writes their keys, as BlockIndex::key_of
// gives them, to keys[0..8): keyed by their first bytes, or by those bytes'
// fingerprints (block_fingerprint) when `fingerprinted`. Reads
// window[0 .. length + 8). Only where have_eight_keys() says so.
void keys_of_next_eight(RollingChecksum& checksum, const std::uint8_t* window, std::uint32_t length,
                        bool fingerprinted, std::uint64_t keys[8]) noexcept;

}  // namespace varnick
