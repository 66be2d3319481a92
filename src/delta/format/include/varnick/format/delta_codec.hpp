// The delta format as bytes, without files: headers and record heads encoded
// into a buffer and decoded from a span, with every rule of the format
// checked, and whole deltas held in memory. Encoding and decoding are exact
// inverses: decode(encode(x)) == x, and encode(decode(b)) == b for any `b`
// that decodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "varnick/format/delta_format.hpp"

namespace varnick::delta {

using ByteSpan = std::span<const std::uint8_t>;

// Unsigned LEB128 in its shortest form.
void append_varint(std::vector<std::uint8_t>& out, std::uint64_t value);
// The record count is written for version 1 alone.
void append_header(std::vector<std::uint8_t>& out, const DeltaHeader& header);
// The kind byte and the varints; a new-data record's bytes follow it.
void append_record_head(std::vector<std::uint8_t>& out, const RecordHead& record);

// A decoded value and the count of bytes it took.
template <typename T>
struct Decoded {
  T value;
  std::size_t length;
};

// The decoders read `bytes`, which begin at byte `offset` of the file and run
// either to its end or for at least kMaxHeaderBytes (kMaxRecordHeadBytes)
// bytes, so that running out of them means the file ends there. They throw
// DeltaFormatError with the offset of the problem.

// The header, with its version, block length and, when the file's length is
// known, its record count checked (every record takes at least three bytes).
// A version 2 header has no record count.
Decoded<DeltaHeader> decode_header(ByteSpan bytes, std::optional<std::uint64_t> file_size);
// A record's kind and varints; RecordChecker checks them against the header.
Decoded<RecordHead> decode_record_head(ByteSpan bytes, std::uint64_t offset);

// The rules that tie records (and version 2's instructions) to the header and
// to each other: no empty record, copies inside the declared source, a
// repeated copy's `count` times its size within the target, records within the declared
// target and covering all of it, new data inside the file, nothing after the
// last record.
class RecordChecker {
 public:
  RecordChecker(const DeltaHeader& header, std::optional<std::uint64_t> file_size)
      : header_(header), file_size_(file_size) {}

  // `record` starts at `offset`; its new bytes, if any, at `data_offset`.
  void check(const RecordHead& record, std::uint64_t offset, std::uint64_t data_offset);
  // For a reader that does not know the file's length: the new data of the
  // record at `offset` stopped short.
  [[noreturn]] static void data_ended(std::uint64_t offset);
  // After the last record, which ended at `offset`; `bytes_follow` when the
  // file goes on.
  void finish(std::uint64_t offset, bool bytes_follow) const;

  std::uint64_t covered() const noexcept { return covered_; }

 private:
  DeltaHeader header_;
  std::optional<std::uint64_t> file_size_;
  std::uint64_t covered_ = 0;
};

// A whole version 1 delta in memory. A new-data record's `data` holds its
// bytes; a copy's is empty.
struct DeltaRecord {
  RecordHead head;
  ByteSpan data;
};
struct DeltaContents {
  DeltaHeader header;
  std::vector<DeltaRecord> records;
};

// The bytes of `contents`, whose header's record count must equal its number
// of records and each new-data record's size the length of its bytes
// (std::invalid_argument otherwise).
std::vector<std::uint8_t> encode_delta(const DeltaContents& contents);
// Checks `bytes` against every rule of version 1 (a version 2 delta is
// refused); the records' data spans point into `bytes`.
DeltaContents decode_delta(ByteSpan bytes);

}  // namespace varnick::delta
