// The codec in memory: exact bytes of the format, encode and decode as
// inverses, and every malformed delta refused with its problem and offset,
// whether its length is known (a file) or not (a pipe).
#include <gtest/gtest.h>

#include <random>

#include "varnick/format/delta_codec.hpp"
#include "varnick/format/delta_reader.hpp"
#include "delta_test_support.hpp"

namespace varnick::delta::testing {
namespace {

TEST(Varint, ShortestLittleEndianGroupsOfSeven) {
  const std::pair<std::uint64_t, Bytes> cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {16383, {0xFF, 0x7F}},
      {16384, {0x80, 0x80, 0x01}},
      {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const auto& [value, encoded] : cases) {
    EXPECT_EQ(varint(value), encoded) << value;
    // Decoded through a header field, with bytes after it left alone.
    DeltaHeader header;
    header.block_size = 1;
    header.source_size = value;
    Bytes bytes;
    append_header(bytes, header);
    EXPECT_EQ(decode_header(bytes, std::nullopt).value.source_size, value);
  }
}

TEST(Codec, EncodesTheDocumentedExample) {
  DeltaContents contents;
  contents.header = {1, 4, kSource.size(), sha256_of(kSource), kTarget.size(), sha256_of(kTarget), 3};
  const Bytes xx = bytes_of("xx"), yy = bytes_of("yy");
  contents.records = {{{RecordKind::new_data, 0, 2}, xx}, {{RecordKind::copy, 2, 8}, {}}, {{RecordKind::new_data, 0, 2}, yy}};
  EXPECT_EQ(encode_delta(contents), example_delta());
  // The header is 8 + 1 + 1 + 1 + 32 + 1 + 32 + 1 bytes, as the document lays it out.
  EXPECT_EQ(header_bytes().size(), 77u);
  EXPECT_EQ(decode_header(example_delta(), example_delta().size()).length, 77u);
}

TEST(Codec, DecodeThenEncodeGivesTheSameBytes) {
  const Bytes delta = example_delta();
  const DeltaContents contents = decode_delta(delta);
  EXPECT_EQ(contents.records.size(), 3u);
  EXPECT_EQ(contents.records[1].head, (RecordHead{RecordKind::copy, 2, 8}));
  EXPECT_EQ(Bytes(contents.records[2].data.begin(), contents.records[2].data.end()), bytes_of("yy"));
  EXPECT_EQ(encode_delta(contents), delta);
}

// Random well-formed deltas, including sizes that need long varints: each
// decodes to what was encoded, in memory and through the streaming reader.
TEST(Codec, RandomDeltasRoundTrip) {
  std::mt19937_64 random(11);
  for (int round = 0; round < 300; ++round) {
    const std::uint64_t source_size = round % 3 == 0 ? random() : random() % 5000;
    DeltaContents contents;
    contents.header.block_size = 1 + random() % kMaxBlockLength;
    contents.header.source_size = source_size;
    contents.header.source_sha256[0] = static_cast<std::uint8_t>(round);
    std::vector<Bytes> data;
    data.reserve(20);
    const int records = static_cast<int>(random() % 20);
    for (int i = 0; i < records; ++i) {
      if (source_size > 0 && random() % 2 == 0) {
        const std::uint64_t offset = random() % source_size;
        // Large, but 20 of them still add up within 64 bits.
        const std::uint64_t size = 1 + random() % std::min<std::uint64_t>(source_size - offset, 1ull << 58);
        contents.records.push_back({{RecordKind::copy, offset, size}, {}});
        contents.header.target_size += size;
      } else {
        data.emplace_back(1 + random() % 300, static_cast<std::uint8_t>(i));
        contents.records.push_back({{RecordKind::new_data, 0, data.back().size()}, data.back()});
        contents.header.target_size += data.back().size();
      }
    }
    contents.header.record_count = contents.records.size();
    const Bytes encoded = encode_delta(contents);
    const DeltaContents decoded = decode_delta(encoded);
    ASSERT_EQ(decoded.header, contents.header);
    ASSERT_EQ(decoded.records.size(), contents.records.size());
    for (std::size_t i = 0; i < decoded.records.size(); ++i) {
      ASSERT_EQ(decoded.records[i].head, contents.records[i].head);
      ASSERT_TRUE(std::equal(decoded.records[i].data.begin(), decoded.records[i].data.end(),
                             contents.records[i].data.begin(), contents.records[i].data.end()));
    }
    MemorySource pipe(encoded, /*length_known=*/false);
    DeltaReader reader(pipe);
    ASSERT_EQ(reader.header(), contents.header);
    std::size_t i = 0;
    while (const auto head = reader.next()) {
      ASSERT_EQ(*head, contents.records[i++].head);
    }
    EXPECT_EQ(i, contents.records.size());
  }
}

TEST(Codec, EncodeRefusesContentsThatDisagree) {
  DeltaContents contents;
  contents.header.block_size = 4;
  contents.header.record_count = 1;
  EXPECT_THROW(encode_delta(contents), std::invalid_argument);
  const Bytes two = bytes_of("ab");
  contents.records = {{{RecordKind::new_data, 0, 3}, two}};
  EXPECT_THROW(encode_delta(contents), std::invalid_argument);
}

struct Malformed {
  const char* name;
  Bytes bytes;
  std::string problem;         // as refused with the file's length known
  std::string stream_problem;  // as refused from a pipe, when it differs
};

std::ostream& operator<<(std::ostream& out, const Malformed& c) { return out << c.name; }

Bytes records_with(const Bytes& replacement, std::size_t at, std::size_t length) {
  Bytes records = kRecords;
  records.erase(records.begin() + static_cast<std::ptrdiff_t>(at), records.begin() + static_cast<std::ptrdiff_t>(at + length));
  records.insert(records.begin() + static_cast<std::ptrdiff_t>(at), replacement.begin(), replacement.end());
  return records;
}

Bytes after(const Bytes& bytes, std::size_t start) { return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end()); }


const Malformed kMalformed[] = {
    {"truncated_header", cut_to(example_delta(), 30), "file ends inside the source digest at byte 30", ""},
    {"truncated_record", cut_to(example_delta(), 87), "new data runs past the end of the file at byte 84", ""},
    {"truncated_varint", header_bytes(2) + Bytes{0x01, 0x02, 'x', 'x', 0x00, 0x80},
     "file ends inside a copy's source offset at byte 83", ""},
    {"empty_file", {}, "file ends inside the magic number at byte 0", ""},
    {"bad_magic", bytes_of("VNKDELTB") + after(example_delta(), 8),
     "not a varnick delta (bad magic number) at byte 0", ""},
    {"unknown_version", header_bytes(3, 4) + kRecords, "unsupported format version 4 at byte 8", ""},
    {"zero_block_length", header_bytes(3, 1, 0) + kRecords, "block length 0 out of range at byte 9", ""},
    {"block_length_too_large", header_bytes(3, 1, kMaxBlockLength + 1) + kRecords,
     "block length 67108865 out of range at byte 9", ""},
    {"varint_overflow", bytes_of("VNKDELTA") + Bytes(9, 0xFF) + Bytes{0x02},
     "the format version overflows 64 bits at byte 8", ""},
    {"varint_of_eleven_bytes", bytes_of("VNKDELTA") + Bytes(10, 0x80) + Bytes{0x01},
     "the format version overflows 64 bits at byte 8", ""},
    {"overlong_varint", bytes_of("VNKDELTA") + Bytes{0x81, 0x00},
     "the format version is not in its shortest form at byte 8", ""},
    {"record_count_too_large", header_bytes(1000000000000) + kRecords,
     "record count 1000000000000 cannot fit in the file at byte 76", "file ends inside a record at byte 93"},
    {"record_count_one_too_many", header_bytes(4) + kRecords, "record count 4 cannot fit in the file at byte 76",
     "file ends inside a record at byte 88"},
    {"unknown_kind", header_bytes() + records_with({0x05}, 0, 1), "unknown record kind 5 at byte 77", ""},
    {"empty_record", header_bytes(4) + Bytes{0x00, 0x00, 0x00} + kRecords, "empty record at byte 77", ""},
    {"copy_past_the_source", header_bytes() + records_with({0x0A}, 5, 1),
     "copy reaches past the end of the source at byte 81", ""},
    {"copy_offset_past_the_source", header_bytes() + records_with(varint(17) + Bytes{0x01}, 5, 2),
     "copy reaches past the end of the source at byte 81", ""},
    // offset + size wraps around 2^64 to 14: still past the end.
    {"copy_that_wraps", header_bytes() + records_with(varint(15) + varint(UINT64_MAX), 5, 2),
     "copy reaches past the end of the source at byte 81", ""},
    {"past_the_target_size", header_bytes() + records_with({0x03, 'y', 'y', 'y'}, 8, 3),
     "records reach past the declared target size at byte 84", ""},
    {"sizes_short_of_the_target", header_bytes(2) + cut_to(kRecords, 7),
     "records cover 10 bytes, the header declares 12 at byte 84", ""},
    {"no_records_for_a_target", header_bytes(0), "records cover 0 bytes, the header declares 12 at byte 77", ""},
    {"new_data_past_the_end", header_bytes() + records_with({0x7F}, 8, 1),
     "new data runs past the end of the file at byte 84", "records reach past the declared target size at byte 84"},
    {"trailing_bytes", example_delta() + bytes_of("!"), "trailing bytes after the last record at byte 88", ""},
};

class MalformedDelta : public ::testing::TestWithParam<Malformed> {};

TEST_P(MalformedDelta, IsRefusedInMemory) {
  const Malformed& c = GetParam();
  try {
    decode_delta(c.bytes);
    FAIL() << "accepted";
  } catch (const DeltaFormatError& error) {
    EXPECT_EQ(error.what(), c.problem);
    EXPECT_LE(error.offset(), c.bytes.size());
  }
}

// The streaming reader, given the length, refuses exactly as the in-memory
// decoder does; from a pipe, it gives the same answer unless the length was
// what the rule needed.
TEST_P(MalformedDelta, IsRefusedByTheReader) {
  const Malformed& c = GetParam();
  for (const bool length_known : {true, false}) {
    MemorySource source(c.bytes, length_known);
    try {
      check_delta(source);
      FAIL() << "accepted, length known: " << length_known;
    } catch (const DeltaFormatError& error) {
      const std::string& expected = length_known || c.stream_problem.empty() ? c.problem : c.stream_problem;
      EXPECT_EQ(error.what(), expected) << "length known: " << length_known;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MalformedDelta, ::testing::ValuesIn(kMalformed),
                         [](const auto& info) { return std::string(info.param.name); });

// Every proper prefix of a delta is refused, at an offset inside it, and
// never read past.
TEST(Codec, EveryTruncationIsRefused) {
  const Bytes delta = example_delta();
  expect_every_truncation_refused(delta);
  for (std::size_t length = 0; length < delta.size(); ++length) {
    EXPECT_THROW(decode_delta(cut_to(delta, length)), DeltaFormatError) << length;
  }
}

TEST(Codec, LargestValuesAreAccepted) {
  DeltaContents contents;
  contents.header.block_size = kMaxBlockLength;
  contents.header.source_size = UINT64_MAX;
  contents.header.target_size = UINT64_MAX;
  contents.header.record_count = 1;
  contents.records = {{{RecordKind::copy, 0, UINT64_MAX}, {}}};
  const Bytes encoded = encode_delta(contents);
  EXPECT_EQ(decode_delta(encoded).header, contents.header);
}

}  // namespace
}  // namespace varnick::delta::testing
