#include "varnick/format/instruction_codec.hpp"

#include <algorithm>
#include <string>

#include "byte_cursor.hpp"

namespace varnick::delta {

namespace {

// Signed differences as unsigned varints: 0, -1, 1, -2, 2 ... as 0, 1, 2, 3, 4 ...
std::uint64_t zigzag(std::uint64_t difference) {
  return (difference << 1) ^ (0 - (difference >> 63));
}
std::uint64_t unzigzag(std::uint64_t coded) { return (coded >> 1) ^ (0 - (coded & 1)); }

}  // namespace

void append_batch_head(std::vector<std::uint8_t>& out, const BatchHead& head, std::uint64_t version) {
  append_varint(out, head.instruction_count);
  if (head.instruction_count == 0) return;
  const bool differences = version >= kFormatVersion3;
  append_varint(out, head.new_bytes);
  if (differences) append_varint(out, head.difference_bytes);
  append_varint(out, head.instruction_bytes);
  append_varint(out, head.instruction_frame_bytes);
  append_varint(out, head.data_frame_bytes);
  if (differences) append_varint(out, head.difference_frame_bytes);
}

Decoded<BatchHead> decode_batch_head(ByteSpan bytes, std::uint64_t offset, std::optional<std::uint64_t> file_left,
                                     std::uint64_t version) {
  Cursor in(bytes, offset);
  BatchHead head;
  const bool differences = version >= kFormatVersion3;
  head.instruction_count = in.varint("a batch's instruction count");
  if (head.instruction_count == 0) return {head, in.consumed()};
  head.new_bytes = in.varint("a batch's new-data size");
  if (differences) head.difference_bytes = in.varint("a batch's difference size");
  head.instruction_bytes = in.varint("a batch's instruction size");
  head.instruction_frame_bytes = in.varint("a batch's stored instruction size");
  head.data_frame_bytes = in.varint("a batch's stored new-data size");
  if (differences) head.difference_frame_bytes = in.varint("a batch's stored difference size");
  const auto refuse = [offset](const std::string& problem) { throw DeltaFormatError(problem, offset); };
  if (head.instruction_bytes > kMaxInstructionBytes) {
    refuse("instruction section of " + std::to_string(head.instruction_bytes) + " bytes is over the limit");
  }
  if (head.instruction_count > head.instruction_bytes / kSmallestInstructionBytes) {
    refuse(std::to_string(head.instruction_count) + " instructions cannot fit in " +
           std::to_string(head.instruction_bytes) + " bytes");
  }
  if (head.new_bytes > kMaxBatchNewBytes) {
    refuse("batch of " + std::to_string(head.new_bytes) + " new bytes is over the limit");
  }
  if (head.difference_bytes > kMaxBatchDifferenceBytes) {
    refuse("batch of " + std::to_string(head.difference_bytes) + " difference bytes is over the limit");
  }
  if (head.instruction_frame_bytes == 0 || head.instruction_frame_bytes > frame_bound(head.instruction_bytes) ||
      head.data_frame_bytes > frame_bound(head.new_bytes) || (head.data_frame_bytes == 0) != (head.new_bytes == 0) ||
      head.difference_frame_bytes > 3 * kMaxVarintBytes + frame_bound(2 * head.difference_bytes) +
                                        frame_bound(head.difference_bytes) ||
      (head.difference_frame_bytes == 0) != (head.difference_bytes == 0)) {
    refuse("stored section sizes do not match their contents");
  }
  if (file_left && head.instruction_frame_bytes + head.data_frame_bytes + head.difference_frame_bytes >
                       *file_left - in.consumed()) {
    refuse("batch runs past the end of the file");
  }
  return {head, in.consumed()};
}

void split_differences(ByteSpan differences, SparseDifferences& out) {
  out.positions.clear();
  out.values.clear();
  std::uint64_t zeros = 0;
  for (const std::uint8_t difference : differences) {
    if (difference == 0) {
      ++zeros;
      continue;
    }
    append_varint(out.positions, zeros);
    out.values.push_back(difference);
    zeros = 0;
  }
}

void join_differences(const SparseDifferences& sparse, std::span<std::uint8_t> out) {
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  Cursor in(sparse.positions, 0, "the positions end inside ");
  std::uint64_t at = 0;
  for (const std::uint8_t value : sparse.values) {
    const std::uint64_t offset = in.consumed();
    const std::uint64_t zeros = in.varint("a difference's position");
    if (zeros >= out.size() - at) throw DeltaFormatError("difference past the batch's difference bytes", offset);
    if (value == 0) throw DeltaFormatError("a nonzero difference of 0", offset);
    at += zeros;
    out[static_cast<std::size_t>(at)] = value;
    ++at;
  }
  if (in.consumed() != sparse.positions.size()) {
    throw DeltaFormatError("bytes follow the last difference's position", in.consumed());
  }
}

void append_difference_head(std::vector<std::uint8_t>& out, const DifferenceHead& head) {
  append_varint(out, head.nonzero);
  append_varint(out, head.position_bytes);
  append_varint(out, head.stored_position_bytes);
}

Decoded<DifferenceHead> decode_difference_head(ByteSpan bytes, std::uint64_t difference_bytes) {
  Cursor in(bytes, 0, "the difference section ends inside ");
  DifferenceHead head;
  head.nonzero = in.varint("its count of nonzero differences");
  head.position_bytes = in.varint("its positions' size");
  head.stored_position_bytes = in.varint("its positions' stored size");
  if (head.nonzero > difference_bytes || head.position_bytes < head.nonzero ||
      head.position_bytes > 2 * difference_bytes || (head.stored_position_bytes == 0) != (head.position_bytes == 0) ||
      head.stored_position_bytes > frame_bound(head.position_bytes) ||
      head.stored_position_bytes > bytes.size() - in.consumed()) {
    throw DeltaFormatError("difference section sizes do not match their contents", 0);
  }
  const std::uint64_t values = bytes.size() - in.consumed() - head.stored_position_bytes;
  if ((values == 0) != (head.nonzero == 0) || values > frame_bound(head.nonzero)) {
    throw DeltaFormatError("difference section sizes do not match their contents", 0);
  }
  return {head, in.consumed()};
}

void append_reference(std::vector<std::uint8_t>& out, std::span<const SourceRange> ranges) {
  append_varint(out, ranges.size());
  std::uint64_t end = 0;
  for (const SourceRange& range : ranges) {
    append_varint(out, zigzag(range.offset - end));
    append_varint(out, range.length);
    end = range.offset + range.length;
  }
}

Decoded<std::vector<SourceRange>> decode_reference(ByteSpan bytes, std::uint64_t source_size) {
  Cursor in(bytes, 0, "the instructions end inside ");
  const std::uint64_t count = in.varint("the reference's range count");
  if (count > kMaxReferenceRanges) {
    throw DeltaFormatError("reference of " + std::to_string(count) + " ranges is over the limit", 0);
  }
  std::vector<SourceRange> ranges;
  ranges.reserve(static_cast<std::size_t>(count));
  std::uint64_t end = 0, total = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    SourceRange range;
    range.offset = end + unzigzag(in.varint("a reference range's offset"));
    range.length = in.varint("a reference range's length");
    if (range.length == 0) throw DeltaFormatError("empty reference range", 0);
    if (range.offset > source_size || range.length > source_size - range.offset) {
      throw DeltaFormatError("reference range reaches past the end of the source", 0);
    }
    total += range.length;
    if (total > kMaxReferenceBytes) throw DeltaFormatError("reference over the limit of its bytes", 0);
    end = range.offset + range.length;
    ranges.push_back(range);
  }
  return {std::move(ranges), in.consumed()};
}

void append_instruction(std::vector<std::uint8_t>& out, const RecordHead& record, CopyBase& base) {
  if (record.kind == RecordKind::new_data) {
    out.push_back(static_cast<std::uint8_t>(InstructionTag::new_data));
    append_varint(out, record.size);
    return;
  }
  const bool repeated = record.period != 0;
  out.push_back(static_cast<std::uint8_t>(record.kind == RecordKind::copy_with_differences ? InstructionTag::copy_with_differences
                                          : repeated                                       ? InstructionTag::repeated_copy
                                                                                           : InstructionTag::copy));
  append_varint(out, zigzag(record.source_offset - base.end));
  append_varint(out, record.size);
  if (repeated) append_varint(out, record.period);
  base.end = record.source_offset + (repeated ? record.period : record.size);
}

Decoded<RecordHead> decode_instruction(ByteSpan bytes, CopyBase& base, bool differences) {
  Cursor in(bytes, 0, "the instructions end inside ");
  const std::uint8_t tag = in.byte("an instruction");
  RecordHead record;
  switch (tag) {
    case static_cast<std::uint8_t>(InstructionTag::new_data):
      record.kind = RecordKind::new_data;
      record.size = in.varint("a new-data size");
      return {record, in.consumed()};
    case static_cast<std::uint8_t>(InstructionTag::copy_with_differences):
      if (!differences) break;
      [[fallthrough]];
    case static_cast<std::uint8_t>(InstructionTag::copy):
    case static_cast<std::uint8_t>(InstructionTag::repeated_copy):
      record.kind = tag == static_cast<std::uint8_t>(InstructionTag::copy_with_differences)
                        ? RecordKind::copy_with_differences
                        : RecordKind::copy;
      record.source_offset = base.end + unzigzag(in.varint("a copy's source offset"));
      record.size = in.varint("a copy's size");
      if (tag == static_cast<std::uint8_t>(InstructionTag::repeated_copy)) {
        record.period = in.varint("a copy's period");
        if (record.period == 0) throw DeltaFormatError("repeated copy with a period of 0", 0);
      }
      base.end = record.source_offset + (record.period != 0 ? record.period : record.size);
      return {record, in.consumed()};
    default:
      break;
  }
  throw DeltaFormatError("unknown instruction " + std::to_string(tag), 0);
}

}  // namespace varnick::delta
