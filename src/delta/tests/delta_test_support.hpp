// Byte strings, SHA-256 and the documented example delta, for the delta
// layer's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bytes.hpp"
#include "varnick/format/byte_stream.hpp"
#include "varnick/format/delta_codec.hpp"
#include "varnick/format/delta_reader.hpp"
#include "varnick/format/instruction_codec.hpp"
#include "varnick/format/sha256.hpp"
#include "varnick/format/zstd_codec.hpp"

namespace varnick::delta::testing {

using varnick::testing::Bytes;
using varnick::testing::bytes_of;
using varnick::testing::random_bytes;

inline Bytes cut_to(const Bytes& bytes, std::size_t length) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
}

inline Sha256Digest sha256_of(const Bytes& bytes) {
  Sha256 hash;
  hash.update(bytes.data(), bytes.size());
  return hash.finish();
}

inline Bytes varint(std::uint64_t value) {
  Bytes out;
  append_varint(out, value);
  return out;
}

// The header of docs/delta-format.md's example, built field by field.
inline const Bytes kSource = bytes_of("0123456789ABCDEF");
inline const Bytes kTarget = bytes_of("xx23456789yy");

inline Bytes header_bytes(std::uint64_t count = 3, std::uint64_t version = 1, std::uint64_t block = 4,
                          const Bytes& source = kSource, const Bytes& target = kTarget) {
  const Sha256Digest s = sha256_of(source), t = sha256_of(target);
  return bytes_of("VNKDELTA") + varint(version) + varint(block) + varint(source.size()) + Bytes(s.begin(), s.end()) +
         varint(target.size()) + Bytes(t.begin(), t.end()) + varint(count);
}

// new data "xx", a copy of 8 bytes from source offset 2, new data "yy".
inline const Bytes kRecords = {0x01, 0x02, 'x', 'x', 0x00, 0x02, 0x08, 0x01, 0x02, 'y', 'y'};
inline Bytes example_delta() { return header_bytes() + kRecords; }

// Version 2 by hand: the header, an instruction section, one zstd frame.
inline Bytes header_v2(const Bytes& source = kSource, const Bytes& target = kTarget) {
  const Sha256Digest s = sha256_of(source), t = sha256_of(target);
  return bytes_of("VNKDELTA") + varint(2) + varint(4) + varint(source.size()) + Bytes(s.begin(), s.end()) +
         varint(target.size()) + Bytes(t.begin(), t.end());
}

// A decompressed instruction section: the reference, then the instructions.
inline Bytes instruction_bytes(const std::vector<RecordHead>& instructions,
                               const std::vector<SourceRange>& reference = {}) {
  Bytes out;
  append_reference(out, reference);
  CopyBase base;
  for (const RecordHead& instruction : instructions) append_instruction(out, instruction, base);
  return out;
}

inline Bytes frame_of(const Bytes& bytes) {
  Compressor compressor(kDefaultLevel);
  Bytes out;
  compressor.compress(bytes, out);
  return out;
}

// A batch: its head, then the sections as given (stored, that is compressed).
inline Bytes batch_bytes(std::uint64_t count, std::uint64_t new_bytes, std::uint64_t decoded_instructions,
                         const Bytes& stored_instructions, const Bytes& stored_data) {
  Bytes head;
  append_batch_head(head, BatchHead{count, new_bytes, decoded_instructions, stored_instructions.size(),
                                    stored_data.size()},
                    kFormatVersion2);
  return head + stored_instructions + stored_data;
}

// A well-formed batch of `instructions` and their new bytes `data` (with a
// `reference`, well formed only where its bytes do not matter to the frame).
inline Bytes batch_of(const std::vector<RecordHead>& instructions, const Bytes& data,
                      const std::vector<SourceRange>& reference = {}) {
  const Bytes decoded = instruction_bytes(instructions, reference);
  return batch_bytes(instructions.size(), data.size(), decoded.size(), frame_of(decoded),
                     data.empty() ? Bytes() : frame_of(data));
}

// docs/delta-format.md's example as version 2: one batch and the end mark.
inline const std::vector<RecordHead> kInstructions = {
    {RecordKind::new_data, 0, 2}, {RecordKind::copy, 2, 8}, {RecordKind::new_data, 0, 2}};
inline Bytes example_v2() { return header_v2() + batch_of(kInstructions, bytes_of("xxyy")) + Bytes{0}; }

// Version 3 by hand: the header as version 2's, another version.
inline Bytes header_v3(const Bytes& source = kSource, const Bytes& target = kTarget) {
  Bytes header = header_v2(source, target);
  header[8] = 3;
  return header;
}

// A version 3 batch: its head, then the three sections as given.
inline Bytes batch_bytes_v3(std::uint64_t count, std::uint64_t new_bytes, std::uint64_t difference_bytes,
                            std::uint64_t decoded_instructions, const Bytes& stored_instructions,
                            const Bytes& stored_data, const Bytes& stored_differences) {
  Bytes head;
  append_batch_head(head,
                    BatchHead{count, new_bytes, decoded_instructions, stored_instructions.size(), stored_data.size(),
                              difference_bytes, stored_differences.size()},
                    kFormatVersion3);
  return head + stored_instructions + stored_data + stored_differences;
}

// A stored difference section from its parts: the count of nonzero
// differences, the positions' length, then the positions' and the values'
// frames.
inline Bytes difference_section(std::uint64_t nonzero, std::uint64_t position_bytes, const Bytes& positions_frame,
                                const Bytes& values_frame) {
  return varint(nonzero) + varint(position_bytes) + varint(positions_frame.size()) + positions_frame + values_frame;
}

// The positions (zeros before each nonzero difference, as varints) and the
// values of `differences`, worked out plainly, then stored.
inline Bytes stored_differences(const Bytes& differences) {
  Bytes positions, values;
  std::uint64_t zeros = 0;
  for (const std::uint8_t d : differences) {
    if (d == 0) {
      ++zeros;
    } else {
      positions = positions + varint(zeros);
      values.push_back(d);
      zeros = 0;
    }
  }
  return difference_section(values.size(), positions.size(), positions.empty() ? Bytes() : frame_of(positions),
                            values.empty() ? Bytes() : frame_of(values));
}

inline Bytes batch_of_v3(const std::vector<RecordHead>& instructions, const Bytes& data, const Bytes& differences) {
  const Bytes decoded = instruction_bytes(instructions);
  return batch_bytes_v3(instructions.size(), data.size(), differences.size(), decoded.size(), frame_of(decoded),
                        data.empty() ? Bytes() : frame_of(data),
                        differences.empty() ? Bytes() : stored_differences(differences));
}

// docs/delta-format.md's version 3 example: the source with its byte 8
// changed from '8' to 'x' is one copy with differences, 15 zeros and 0x40.
inline const Bytes kTargetV3 = bytes_of("01234567x9ABCDEF");
inline const std::vector<RecordHead> kInstructionsV3 = {{RecordKind::copy_with_differences, 0, 16}};
inline Bytes differences_v3() {
  Bytes differences(16, 0);
  differences[8] = 0x40;
  return differences;
}
inline Bytes example_v3() {
  return header_v3(kSource, kTargetV3) + batch_of_v3(kInstructionsV3, {}, differences_v3()) + Bytes{0};
}

// Every proper prefix of `delta` is refused, at an offset inside it, and
// never read past, whether its length is known or it comes from a pipe.
inline void expect_every_truncation_refused(const Bytes& delta) {
  for (std::size_t length = 0; length < delta.size(); ++length) {
    const Bytes prefix = cut_to(delta, length);
    for (const bool length_known : {true, false}) {
      MemorySource source(prefix, length_known);
      try {
        check_delta(source);
        ADD_FAILURE() << "prefix of " << length << " accepted";
      } catch (const DeltaFormatError& error) {
        EXPECT_LE(error.offset(), length);
      }
    }
  }
}

}  // namespace varnick::delta::testing
