#include "seed_scan.hpp"

#include <gtest/gtest.h>

#include <random>

#include "varnick/format/byte_stream.hpp"
#include "signature_writer.hpp"

namespace varnick::fetch {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

// Scans the one seed `input` as seed number 0.
void scan_one(const LoadedSignature& signature, Input& input, BlockMap& map, const DiffOptions& options,
              std::uint64_t first_stretch) {
  Input* const seeds[] = {&input};
  scan_seeds(signature, seeds, map, options, nullptr, [](std::uint32_t) { return true; }, first_stretch);
}

LoadedSignature signature_of(const Bytes& file, std::int32_t block_size) {
  MemoryInput input(file);
  delta::MemorySink out;
  signature::write_signature(input, block_size, out, {}, signature::kFetchFormatVersion);
  return parse_signature(out.bytes(), "sig");
}

// A seed scanned a stretch at a time finds every block a scan of it whole
// finds, those across a stretch's end too, at the seed's own offsets.
TEST(ScanSeed, StretchesFindWhatOneScanFinds) {
  constexpr std::int32_t kBlock = 1024;
  const Bytes file = random_bytes(200 * 1024 + 300, 1);
  const LoadedSignature signature = signature_of(file, kBlock);
  struct Case {
    std::size_t lead;  // bytes before the file in the seed
    std::uint64_t first_stretch;
  };
  const Case kTestCases[] = {
      {0, 4096},   // blocks end on a stretch's end
      {7, 4096},   // a block across each stretch's end
      {1023, 8192},
      {5000, 1 << 20},  // a seed under 4 stretches: one scan
  };
  for (const Case& c : kTestCases) {
    SCOPED_TRACE(testing::Message() << "lead " << c.lead << ", first stretch " << c.first_stretch);
    Bytes seed = random_bytes(c.lead, 2);
    seed.insert(seed.end(), file.begin(), file.end());
    MemoryInput input(seed);
    BlockMap map(file.size(), kBlock);
    DiffOptions options;
    options.threads = 2;
    scan_one(signature, input, map, options, c.first_stretch);
    EXPECT_EQ(map.local_bytes(), file.size());
    EXPECT_TRUE(map.missing().empty());
    for (const LocalCopy& copy : map.copies()) {
      EXPECT_EQ(copy.seed_offset, copy.offset + c.lead);
    }
  }
}

// A seed's failing read fails the scan with the seed's error instead of
// passing for a shorter seed.
TEST(ScanSeed, AFailedReadIsTheSeedsError) {
  constexpr std::int32_t kBlock = 1024;
  const Bytes file = random_bytes(64 * 1024, 3);
  const LoadedSignature signature = signature_of(file, kBlock);
  MemoryInput input(file, "seed");
  input.fail_reads_from(40 * 1024, EIO);
  BlockMap map(file.size(), kBlock);
  try {
    scan_one(signature, input, map, {}, 4096);
    FAIL() << "no error";
  } catch (const delta::EngineError& error) {
    EXPECT_EQ(error.error().kind, ErrorKind::cannot_read);
    EXPECT_EQ(error.error().error_number, EIO);
  }
}

// What the output will have written: all but runs of zero blocks from
// kShortestHole on, those at the ends included; a short run is written.
TEST(WrittenExtents, AllButLongRunsOfZeroBlocks) {
  constexpr std::int32_t kBlock = 1024;
  const auto file_of = [](std::initializer_list<std::pair<bool, std::size_t>> runs) {
    Bytes file;
    std::uint32_t seed = 10;
    for (const auto& [zeros, size] : runs) {
      const Bytes run = zeros ? Bytes(size, 0) : random_bytes(size, seed++);
      file.insert(file.end(), run.begin(), run.end());
    }
    return file;
  };
  const std::size_t hole = kShortestHole;
  struct Case {
    Bytes file;
    std::vector<ByteRange> extents;
  };
  const Case kTestCases[] = {
      {file_of({{false, 100 * 1024}, {true, hole}, {false, 10 * 1024}, {true, hole - kBlock}, {false, 5000}}),
       {{0, 100 * 1024}, {100 * 1024 + hole, 100 * 1024 + hole + 10 * 1024 + hole - kBlock + 5000}}},
      {file_of({{true, hole + 3 * kBlock}, {false, 4 * kBlock}, {true, 2 * hole}}),
       {{hole + 3 * kBlock, hole + 7 * kBlock}}},
      {file_of({{true, 3 * hole}}), {}},
      {file_of({{false, 3000}}), {{0, 3000}}},
  };
  for (const Case& c : kTestCases) {
    SCOPED_TRACE(testing::Message() << "file of " << c.file.size() << " bytes");
    EXPECT_EQ(written_extents(signature_of(c.file, kBlock)), c.extents);
  }
}

}  // namespace
}  // namespace varnick::fetch
