// The delta file's vocabulary: its magic, version, header, record kinds and
// the limits a reader enforces. The layout is documented in
// docs/delta-format.md and is a stable interface.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "varnick/format/delta_errors.hpp"
#include "varnick/format/sha256.hpp"
#include "varnick/engine.hpp"

namespace varnick::delta {

inline constexpr std::array<std::uint8_t, 8> kMagic = {'V', 'N', 'K', 'D', 'E', 'L', 'T', 'A'};
// Version 1 holds records inline; version 2 holds compressed instructions
// and new bytes in batches; version 3, written by default from two files,
// adds copies with differences, whose difference bytes have a section of
// their own in each batch.
inline constexpr std::uint64_t kFormatVersion1 = 1;
inline constexpr std::uint64_t kFormatVersion2 = 2;
inline constexpr std::uint64_t kFormatVersion3 = 3;
inline constexpr std::uint64_t kMaxBlockLength = static_cast<std::uint64_t>(kMaxBlockSize);

// A varint takes at most ten bytes: 64 bits in groups of seven.
inline constexpr std::size_t kMaxVarintBytes = 10;
// Every record takes at least three bytes: its kind, one varint byte, and
// one more (a second varint, or a byte of new data).
inline constexpr std::uint64_t kSmallestRecordBytes = 3;
// The longest possible header (magic, five varints, two digests) and record
// head (kind, two varints): a reader holding this many bytes, or all the bytes
// left, can decode the next one.
inline constexpr std::size_t kMaxHeaderBytes = kMagic.size() + 5 * kMaxVarintBytes + 2 * sizeof(Sha256Digest);
inline constexpr std::size_t kMaxRecordHeadBytes = 1 + 2 * kMaxVarintBytes;

struct DeltaHeader {
  std::uint64_t version = kFormatVersion1;
  std::uint64_t block_size = 0;
  std::uint64_t source_size = 0;
  Sha256Digest source_sha256{};
  std::uint64_t target_size = 0;
  Sha256Digest target_sha256{};
  std::uint64_t record_count = 0;  // version 1 only
  friend bool operator==(const DeltaHeader&, const DeltaHeader&) = default;
};

// The kind byte that opens each record.
// A copy with differences (version 3 alone, never a version 1 record) is
// the source's bytes plus as many difference bytes, each added modulo 256.
enum class RecordKind : std::uint8_t { copy = 0, new_data = 1, copy_with_differences = 2 };

// A record without its new bytes: a copy of `size` bytes from the source at
// `source_offset`, or `size` new bytes. A repeated copy (version 2 alone)
// has a `period` between 1 and size - 1: its `size` bytes are the source's
// `period` bytes at `source_offset` over and over, the last time in part.
struct RecordHead {
  RecordKind kind = RecordKind::copy;
  std::uint64_t source_offset = 0;  // copies only
  std::uint64_t size = 0;
  std::uint64_t period = 0;  // copies only; 0 for a plain copy
  friend bool operator==(const RecordHead&, const RecordHead&) = default;
};

}  // namespace varnick::delta
