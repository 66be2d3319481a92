// Version 2's pieces as bytes: the head that opens each batch, and what its
// instruction section holds once decompressed: the batch's reference (the
// source ranges its new bytes are compressed against), then the
// instructions. A copy's
// source offset is coded relative to where the copy before it (in this
// batch or an earlier one) ended, so that a regular layout repeats the same
// bytes and compresses to almost nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "varnick/format/delta_codec.hpp"

namespace varnick::delta {

// A batch's instruction section decodes to at most this many bytes, and its
// instructions take at most this many new bytes; a reader holds one
// instruction section at a time and streams the new bytes through.
inline constexpr std::uint64_t kMaxInstructionBytes = 1 << 20;
inline constexpr std::uint64_t kMaxBatchNewBytes = 8 << 20;
// What a zstd frame of that many bytes can take, at worst: zstd's bound
// (ZSTD_compressBound) is n + n/256 and a few hundred bytes.
inline constexpr std::uint64_t frame_bound(std::uint64_t decoded) { return decoded + (decoded >> 7) + 1024; }
inline constexpr std::size_t kMaxBatchHeadBytes = 7 * kMaxVarintBytes;
// Version 3: a batch's copies with differences take at most this many
// difference bytes, held decompressed like its new bytes.
inline constexpr std::uint64_t kMaxBatchDifferenceBytes = 8 << 20;
inline constexpr std::size_t kMaxInstructionLength = 1 + 3 * kMaxVarintBytes;
// Every instruction takes at least two bytes: its tag and a size.
inline constexpr std::uint64_t kSmallestInstructionBytes = 2;
// A batch's reference: at most this many ranges of the source, this many
// bytes together, which a reader holds while it decodes the batch's new
// bytes.
inline constexpr std::uint64_t kMaxReferenceRanges = 1024;
inline constexpr std::uint64_t kMaxReferenceBytes = 64 << 20;
inline constexpr std::size_t kMaxReferenceLength = kMaxVarintBytes + kMaxReferenceRanges * 2 * kMaxVarintBytes;

// The tag byte that opens each instruction.
// Version 3 adds the copy with differences.
enum class InstructionTag : std::uint8_t { copy = 0, new_data = 1, repeated_copy = 2, copy_with_differences = 3 };

// A batch head with no instruction ends the delta; it is one byte, 0.
struct BatchHead {
  std::uint64_t instruction_count = 0;
  std::uint64_t new_bytes = 0;                // taken by the batch's new-data instructions
  std::uint64_t instruction_bytes = 0;        // the instruction section, decompressed
  std::uint64_t instruction_frame_bytes = 0;  // the instruction section as stored
  std::uint64_t data_frame_bytes = 0;         // the new-data section as stored; 0 without new bytes
  // Version 3 alone: taken by its copies with differences, and their section as stored.
  std::uint64_t difference_bytes = 0;
  std::uint64_t difference_frame_bytes = 0;
  friend bool operator==(const BatchHead&, const BatchHead&) = default;
};

// A version 3 head declares the difference section too, right after the new
// bytes and after the stored new-data size.
void append_batch_head(std::vector<std::uint8_t>& out, const BatchHead& head, std::uint64_t version);
// The head at `offset`, of a delta of `version`, its limits checked and,
// when `file_left` (the bytes of the file after `offset`) is known, its
// sections checked to fit.
Decoded<BatchHead> decode_batch_head(ByteSpan bytes, std::uint64_t offset, std::optional<std::uint64_t> file_left,
                                     std::uint64_t version);

// Version 3's difference bytes, as stored: mostly zeros, they are kept as
// the nonzero ones and where they lie, each part compressed by its own
// statistics (the writer's and the reader's frames).
// `positions` holds, for each nonzero difference in order, the count of
// zero differences before it since the one before, as a varint; `values`
// the nonzero differences.
struct SparseDifferences {
  std::vector<std::uint8_t> positions;
  std::vector<std::uint8_t> values;
};
void split_differences(ByteSpan differences, SparseDifferences& out);
// Lays `sparse` out into `out`, whose size is the count of differences,
// zeros elsewhere; problems at offsets within the positions.
void join_differences(const SparseDifferences& sparse, std::span<std::uint8_t> out);
// The head of a stored difference section: the count of nonzero
// differences, the positions' length decompressed and stored.
struct DifferenceHead {
  std::uint64_t nonzero = 0;
  std::uint64_t position_bytes = 0;
  std::uint64_t stored_position_bytes = 0;
};
void append_difference_head(std::vector<std::uint8_t>& out, const DifferenceHead& head);
// The head at the front of a stored difference section of `section_bytes`
// bytes for `difference_bytes` differences, its limits checked; problems at
// offsets within the section.
Decoded<DifferenceHead> decode_difference_head(ByteSpan bytes, std::uint64_t difference_bytes);

// A range of the source: `length` bytes from `offset`.
struct SourceRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const SourceRange&, const SourceRange&) = default;
};

// The reference that opens an instruction section: the count of ranges,
// then each range's offset (relative to the end of the range before it, 0
// for the first, in zigzag form) and length.
void append_reference(std::vector<std::uint8_t>& out, std::span<const SourceRange> ranges);
// The reference at the front of a decompressed instruction section, every
// range checked to lie inside a source of `source_size` bytes, and the
// limits above. Problems are reported at offsets within `bytes`.
Decoded<std::vector<SourceRange>> decode_reference(ByteSpan bytes, std::uint64_t source_size);

// Where the previous copy's source range ended: the base of the next copy's
// offset.
struct CopyBase {
  std::uint64_t end = 0;
};

// `record` as an instruction; copies with a period are repeated copies, and
// the source range they repeat is what the next copy's offset counts from.
// A copy with differences is coded as a copy is, under its own tag.
void append_instruction(std::vector<std::uint8_t>& out, const RecordHead& record, CopyBase& base);
// One instruction from the front of a decompressed instruction section;
// copies with differences only when `differences` (version 3). Problems are
// reported at offsets within `bytes`; the reader names the section's place
// in the file instead.
Decoded<RecordHead> decode_instruction(ByteSpan bytes, CopyBase& base, bool differences = false);

}  // namespace varnick::delta
