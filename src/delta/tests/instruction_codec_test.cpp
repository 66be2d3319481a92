// Version 2 as bytes: instructions coded relative to the previous copy, and
// every malformed version 2 delta (bad frames, sections that decode to more
// or less than declared, counts that do not add up) refused with a problem
// and an offset inside the file, whether its length is known or not.
#include <gtest/gtest.h>

#include <random>

#include "varnick/format/delta_reader.hpp"
#include "delta_test_support.hpp"

namespace varnick::delta::testing {
namespace {

TEST(Instructions, RandomListsDecodeAsEncoded) {
  std::mt19937_64 random(21);
  for (int round = 0; round < 200; ++round) {
    std::vector<RecordHead> instructions;
    for (int i = 0; i < 30; ++i) {
      const bool huge = random() % 4 == 0;
      const std::uint64_t size = 1 + (huge ? random() : random() % 1000);
      switch (random() % 3) {
        case 0: instructions.push_back({RecordKind::new_data, 0, size}); break;
        case 1: instructions.push_back({RecordKind::copy, huge ? random() : random() % 5000, size}); break;
        default: instructions.push_back({RecordKind::copy, random(), size + 1, 1 + random() % size}); break;
      }
    }
    const Bytes bytes = instruction_bytes(instructions);
    CopyBase base;
    std::size_t at = instruction_bytes({}).size();  // after the empty reference
    for (const RecordHead& expected : instructions) {
      const auto decoded = decode_instruction(ByteSpan(bytes).subspan(at), base);
      ASSERT_EQ(decoded.value, expected);
      at += decoded.length;
    }
    EXPECT_EQ(at, bytes.size());
  }
}

// A copy's offset is coded against the end of the copy before it, so a
// regular layout is one pattern repeated, whatever the offsets.
TEST(Instructions, RegularLayoutsRepeatTheSameBytes) {
  const std::vector<RecordHead> strided = {
      {RecordKind::copy, 1000000, 64}, {RecordKind::copy, 1000128, 64}, {RecordKind::copy, 1000256, 64}};
  const Bytes bytes = instruction_bytes(strided);
  const Bytes rest(bytes.begin() + static_cast<std::ptrdiff_t>(instruction_bytes({strided[0]}).size()), bytes.end());
  ASSERT_EQ(rest.size() % 2, 0u);
  const auto half = static_cast<std::ptrdiff_t>(rest.size() / 2);
  EXPECT_EQ(Bytes(rest.begin(), rest.begin() + half), Bytes(rest.begin() + half, rest.end()));
  // Going back to the previous copy's start costs one byte of offset.
  EXPECT_EQ(instruction_bytes({{RecordKind::copy, 0, 64}, {RecordKind::copy, 0, 64}}).size() -
                instruction_bytes({}).size(),
            6u);
}

TEST(Instructions, TheExampleIsReadFromAFileAndAPipe) {
  const Bytes delta = example_v2();
  for (const bool length_known : {true, false}) {
    MemorySource source(delta, length_known);
    DeltaReader reader(source);
    EXPECT_EQ(reader.header().version, 2u);
    Bytes data;
    std::vector<RecordHead> read;
    while (const auto record = reader.next()) {
      read.push_back(*record);
      reader.read_data([&](ByteSpan bytes) { data.insert(data.end(), bytes.begin(), bytes.end()); });
    }
    EXPECT_EQ(read, kInstructions);
    EXPECT_EQ(data, bytes_of("xxyy"));
  }
}

struct Malformed {
  const char* name;
  Bytes bytes;
  std::string problem;  // a part of the message
};

std::ostream& operator<<(std::ostream& out, const Malformed& c) { return out << c.name; }

const Bytes kData = bytes_of("xxyy");
const Bytes kDecoded = instruction_bytes(kInstructions);
const std::uint64_t kBatchAt = header_v2().size();

Bytes with_batch(const Bytes& batch, const Bytes& after = {0}) { return header_v2() + batch + after; }

// A version 2 header for the example's target that declares a source of
// `source_size` bytes (its digest zeros).
Bytes header_declaring(std::uint64_t source_size) {
  const Sha256Digest t = sha256_of(kTarget);
  return bytes_of("VNKDELTA") + varint(2) + varint(4) + varint(source_size) + Bytes(32, 0) + varint(kTarget.size()) +
         Bytes(t.begin(), t.end());
}

Bytes batch_with(std::vector<RecordHead> instructions, const Bytes& data = kData) {
  return with_batch(batch_of(instructions, data));
}

const Malformed kMalformed[] = {
    {"no_batch_and_no_end", header_v2(), "file ends inside a batch's instruction count"},
    {"no_batch", header_v2() + Bytes{0}, "records cover 0 bytes, the header declares 12"},
    {"nothing_after_the_batch", with_batch(batch_of(kInstructions, kData), {}),
     "file ends inside a batch's instruction count"},
    {"trailing_bytes", example_v2() + bytes_of("!"), "trailing bytes after the last record"},
    {"instructions_not_compressed", with_batch(batch_bytes(3, 4, kDecoded.size(), kDecoded, frame_of(kData))),
     "instruction section: "},
    {"instructions_decode_to_more",
     with_batch(batch_bytes(3, 4, kDecoded.size() - 1, frame_of(kDecoded), frame_of(kData))),
     "instruction section: decodes to more bytes than it declares"},
    {"instructions_decode_to_fewer",
     with_batch(batch_bytes(3, 4, kDecoded.size() + 2, frame_of(kDecoded), frame_of(kData))),
     "instruction section: decodes to fewer bytes than it declares"},
    {"instructions_cut_short",
     with_batch(batch_bytes(3, 4, kDecoded.size(), cut_to(frame_of(kDecoded), frame_of(kDecoded).size() - 2),
                            frame_of(kData))),
     "instruction section: "},
    {"more_instructions_than_present",
     with_batch(batch_bytes(4, 4, kDecoded.size() + 1, frame_of(kDecoded + Bytes{1}), frame_of(kData))),
     "the instructions end inside a new-data size (instruction 4 of the batch)"},
    {"fewer_instructions_than_present",
     with_batch(batch_bytes(2, 4, kDecoded.size(), frame_of(kDecoded), frame_of(kData))),
     "bytes follow a batch's last instruction"},
    {"new_bytes_do_not_add_up", with_batch(batch_bytes(3, 5, kDecoded.size(), frame_of(kDecoded), frame_of(kData))),
     "instructions take 4 new bytes, the batch declares 5"},
    {"data_decodes_to_more",
     with_batch(batch_bytes(3, 4, kDecoded.size(), frame_of(kDecoded), frame_of(bytes_of("xxyyz")))),
     "new-data section decodes to more bytes than its batch declares"},
    {"data_decodes_to_fewer",
     with_batch(batch_bytes(3, 4, kDecoded.size(), frame_of(kDecoded), frame_of(bytes_of("xxy")))),
     "new-data section decodes to fewer bytes than its batch declares"},
    {"data_not_compressed", with_batch(batch_bytes(3, 4, kDecoded.size(), frame_of(kDecoded), kData)),
     "new-data section: "},
    {"data_frame_cut_short",
     with_batch(batch_bytes(3, 4, kDecoded.size(), frame_of(kDecoded), cut_to(frame_of(kData), frame_of(kData).size() - 1))),
     "new-data section"},
    {"new_bytes_without_a_data_section", with_batch(batch_bytes(3, 4, kDecoded.size(), frame_of(kDecoded), {})),
     "stored section sizes do not match their contents"},
    {"instruction_section_over_the_limit",
     with_batch(batch_bytes(3, 4, kMaxInstructionBytes + 1, frame_of(kDecoded), frame_of(kData))),
     "instruction section of 1048577 bytes is over the limit"},
    {"count_beyond_the_section", with_batch(batch_bytes(1000, 4, 10, frame_of(kDecoded), frame_of(kData))),
     "1000 instructions cannot fit in 10 bytes"},
    {"batch_over_the_new_data_limit",
     with_batch(batch_bytes(3, kMaxBatchNewBytes + 1, kDecoded.size(), frame_of(kDecoded), frame_of(kData))),
     "batch of 8388609 new bytes is over the limit"},
    {"unknown_instruction", with_batch(batch_bytes(1, 0, 3, frame_of({0, 7, 1}), {})), "unknown instruction 7"},
    {"copy_past_the_source", batch_with({{RecordKind::new_data, 0, 2}, {RecordKind::copy, 9, 8}, {RecordKind::new_data, 0, 2}}),
     "copy reaches past the end of the source (instruction 2 of the batch)"},
    {"copy_offset_below_zero", with_batch(batch_bytes(1, 0, 4, frame_of({0, 0, 0x03, 0x0C}), {})),
     "copy reaches past the end of the source"},
    {"repeated_copy_of_period_zero", with_batch(batch_bytes(1, 0, 5, frame_of({0, 2, 0, 0x0C, 0}), {})),
     "repeated copy with a period of 0"},
    {"repeated_copy_past_the_target", batch_with({{RecordKind::copy, 0, 16, 4}}, {}),
     "records reach past the declared target size"},
    {"repeated_copy_not_shorter_than_its_period", batch_with({{RecordKind::copy, 0, 12, 12}}, {}),
     "repeated copy whose period is not shorter than it"},
    {"repeated_copy_of_a_range_past_the_source", batch_with({{RecordKind::copy, 10, 12, 8}}, {}),
     "copy reaches past the end of the source"},
    {"empty_copy", batch_with({{RecordKind::copy, 0, 0}, {RecordKind::copy, 0, 12}}, {}), "empty record"},
    {"instructions_short_of_the_target", batch_with({{RecordKind::copy, 0, 11}}, {}),
     "records cover 11 bytes, the header declares 12"},
    // The reference, checked before any of it is read.
    {"reference_past_the_source", with_batch(batch_of(kInstructions, kData, {{10, 7}})),
     "reference range reaches past the end of the source (the batch's reference)"},
    {"reference_far_past_the_source", with_batch(batch_of(kInstructions, kData, {{~std::uint64_t{0} - 3, 8}})),
     "reference range reaches past the end of the source"},
    {"empty_reference_range", with_batch(batch_of(kInstructions, kData, {{0, 4}, {4, 0}})),
     "empty reference range"},
    {"too_many_reference_ranges",
     with_batch(batch_of(kInstructions, kData, std::vector<SourceRange>(kMaxReferenceRanges + 1, {0, 1}))),
     "reference of 1025 ranges is over the limit"},
    {"reference_over_its_limit",
     header_declaring(1 << 30) +
         batch_of(kInstructions, kData, std::vector<SourceRange>(kMaxReferenceRanges, {0, 65537})) + Bytes{0},
     "reference over the limit of its bytes"},
    {"reference_without_new_bytes", with_batch(batch_of({{RecordKind::copy, 0, 12}}, {}, {{0, 4}})),
     "a batch without new bytes has a reference"},
    {"reference_cut_short", with_batch(batch_bytes(1, 0, 2, frame_of({2, 0}), {})),
     "the instructions end inside a reference range's length (the batch's reference)"},
    {"batch_past_the_end_of_the_file",
     header_v2() + cut_to(batch_of(kInstructions, kData), batch_of(kInstructions, kData).size() - 1),
     "batch runs past the end of the file"},
};

class MalformedVersion2 : public ::testing::TestWithParam<Malformed> {};

TEST_P(MalformedVersion2, IsRefusedFromAFileAndAPipe) {
  const Malformed& c = GetParam();
  for (const bool length_known : {true, false}) {
    MemorySource source(c.bytes, length_known);
    try {
      check_delta(source);
      ADD_FAILURE() << "accepted, length known: " << length_known;
    } catch (const DeltaFormatError& error) {
      // A pipe does not know where the file ends: it finds out later.
      if (length_known || c.problem.find("end of the file") == std::string::npos) {
        EXPECT_NE(std::string(error.what()).find(c.problem), std::string::npos)
            << error.what() << ", length known: " << length_known;
      }
      EXPECT_LE(error.offset(), c.bytes.size());
      EXPECT_GE(error.offset(), c.problem.starts_with("file ends") ? 0 : kBatchAt - 1);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MalformedVersion2, ::testing::ValuesIn(kMalformed),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MalformedVersion2, EveryTruncationIsRefused) {
  expect_every_truncation_refused(example_v2());
  expect_every_truncation_refused(example_v3());
}

// Version 3: the example's one copy with differences, and its 16 difference
// bytes, broken one way at a time.
const Bytes kDecodedV3 = instruction_bytes(kInstructionsV3);
const Bytes kDifferences = differences_v3();
Bytes with_batch_v3(const Bytes& batch, const Bytes& after = {0}) { return header_v3(kSource, kTargetV3) + batch + after; }
Bytes batch_v3(std::uint64_t count, std::uint64_t differences, const Bytes& stored_differences,
               const Bytes& decoded = kDecodedV3) {
  return batch_bytes_v3(count, 0, differences, decoded.size(), frame_of(decoded), {}, stored_differences);
}

// The example's one nonzero difference: 8 zeros before it, then 0x40.
const Bytes kPositions = {8}, kValues = {0x40};

const Malformed kMalformedV3[] = {
    {"differences_in_version_2",
     header_v2(kSource, kTargetV3) + batch_bytes(1, 0, kDecodedV3.size(), frame_of(kDecodedV3), {}) + Bytes{0},
     "unknown instruction 3 (instruction 1 of the batch)"},
    {"differences_do_not_add_up", with_batch_v3(batch_v3(1, 17, stored_differences(kDifferences))),
     "copies with differences take 16 difference bytes, the batch declares 17"},
    {"values_decode_to_more",
     with_batch_v3(batch_v3(1, 16, difference_section(1, 1, frame_of(kPositions), frame_of(kValues + kValues)))),
     "difference values decodes to more bytes than its section declares"},
    {"positions_decode_to_fewer",
     with_batch_v3(batch_v3(1, 16, difference_section(1, 2, frame_of(kPositions), frame_of(kValues)))),
     "difference positions decodes to fewer bytes than its section declares"},
    {"values_not_compressed", with_batch_v3(batch_v3(1, 16, difference_section(1, 1, frame_of(kPositions), kValues))),
     "difference values: "},
    {"position_past_the_differences",
     with_batch_v3(batch_v3(1, 16, difference_section(1, 1, frame_of({16}), frame_of(kValues)))),
     "difference past the batch's difference bytes (the difference positions)"},
    {"nonzero_difference_of_zero",
     with_batch_v3(batch_v3(1, 16, difference_section(1, 1, frame_of(kPositions), frame_of({0})))),
     "a nonzero difference of 0"},
    {"more_nonzero_than_differences",
     with_batch_v3(batch_v3(1, 16, difference_section(17, 17, frame_of(kPositions), frame_of(kValues)))),
     "difference section sizes do not match their contents"},
    {"difference_head_cut_short", with_batch_v3(batch_v3(1, 16, Bytes{1, 1})),
     "the difference section ends inside its positions' stored size"},
    {"differences_without_a_section", with_batch_v3(batch_v3(1, 16, {})),
     "stored section sizes do not match their contents"},
    {"differences_over_the_limit",
     with_batch_v3(batch_v3(1, kMaxBatchDifferenceBytes + 1, stored_differences(kDifferences))),
     "batch of 8388609 difference bytes is over the limit"},
    {"copy_with_differences_past_the_source",
     with_batch_v3(batch_v3(1, 16, stored_differences(kDifferences),
                            instruction_bytes({{RecordKind::copy_with_differences, 1, 16}}))),
     "copy reaches past the end of the source (instruction 1 of the batch)"},
    {"difference_section_past_the_end_of_the_file",
     header_v3(kSource, kTargetV3) + cut_to(batch_v3(1, 16, stored_differences(kDifferences)),
                                             batch_v3(1, 16, stored_differences(kDifferences)).size() - 1),
     "batch runs past the end of the file"},
};

INSTANTIATE_TEST_SUITE_P(Version3, MalformedVersion2, ::testing::ValuesIn(kMalformedV3),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnick::delta::testing
