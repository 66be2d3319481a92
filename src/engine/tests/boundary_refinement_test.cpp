#include <gtest/gtest.h>

#include <stdexcept>

#include "block_index.hpp"
#include "boundary_refinement.hpp"
#include "compute_diff.hpp"
#include "plain_diff.hpp"
#include "test_support.hpp"

namespace varnick {
namespace {

using testing::Bytes;
using testing::TempDir;
constexpr std::int64_t N = kNewData;

DiffResult with_records(const std::vector<DiffInfo>& records, bool has_match = true, bool has_new_data = true) {
  DiffResult result;
  result.infos.assign(records.begin(), records.end());
  result.has_match = has_match;
  result.has_new_data = has_new_data;
  return result;
}

TEST(RefineBoundaries, MovesBoundariesByTheAgreeingBytes) {
  struct Case {
    const char* name;
    Bytes source;
    Bytes target;
    std::vector<DiffInfo> before;
    std::vector<DiffInfo> after;
  };
  const Bytes digits = "0123456789ABCDEF";
  const Case cases[] = {
      {"worked example", digits, "xx23456789yy",
       {{0, 4, N}, {4, 4, 4}, {8, 4, N}}, {{0, 2, N}, {2, 8, 2}, {10, 2, N}}},
      {"match new match: only a new record is current", digits, "0123xx89AB",
       {{0, 4, 0}, {4, 2, N}, {6, 4, 8}}, {{0, 4, 0}, {4, 2, N}, {6, 4, 8}}},
      {"all compared bytes agree: nothing is absorbed", "0123456789AB", "234567zz",
       {{0, 2, N}, {2, 4, 4}, {6, 2, N}}, {{0, 2, N}, {2, 4, 4}, {6, 2, N}}},
      {"the bytes next to both boundaries differ", digits, "xy4567zw",
       {{0, 2, N}, {2, 4, 4}, {6, 2, N}}, {{0, 2, N}, {2, 4, 4}, {6, 2, N}}},
      {"long new record, all 4 compared bytes agree", "ABCDEFGHIJKL", "qqqqqqEFGHIJKLz",
       {{0, 10, N}, {10, 4, 8}, {14, 1, N}}, {{0, 10, N}, {10, 4, 8}, {14, 1, N}}},
      {"long new record, the largest move", "ABCDEFGHIJKL", "qqqqqqqFGHIJKLz",
       {{0, 10, N}, {10, 4, 8}, {14, 1, N}}, {{0, 7, N}, {7, 7, 5}, {14, 1, N}}},
      {"match at source offset 0 cannot move back", "ABCDEFGH", "zABCDqq",
       {{0, 1, N}, {1, 4, 0}, {5, 2, N}}, {{0, 1, N}, {1, 4, 0}, {5, 2, N}}},
      {"source range runs out, delivered bytes agree", "ABCDEF", "zABCDEFq",
       {{0, 1, N}, {1, 4, 0}, {5, 3, N}}, {{0, 1, N}, {1, 4, 0}, {5, 3, N}}},
      {"source range runs out, a delivered byte differs", "ABCDEX", "zABCDEFq",
       {{0, 1, N}, {1, 4, 0}, {5, 3, N}}, {{0, 1, N}, {1, 5, 0}, {6, 2, N}}},
      {"a new record shrunk from both sides", "ABCDEFGHIJKLMNOP", "zzCDEFGHIJwKLMNOPQ",
       {{0, 4, N}, {4, 4, 4}, {8, 5, N}, {13, 4, 12}, {17, 1, N}},
       {{0, 2, N}, {2, 8, 2}, {10, 1, N}, {11, 6, 10}, {17, 1, N}}},
      {"first and last matches are never extended", "ABCDEFGH", "BCDEyyGH",
       {{0, 4, 1}, {4, 2, N}, {6, 2, 6}}, {{0, 4, 1}, {4, 2, N}, {6, 2, 6}}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiffResult result = with_records(c.before);
    refine_boundaries(result, dir.write("source", c.source), dir.write("target", c.target), 4);
    EXPECT_EQ(testing::records_of(result), c.after);
    EXPECT_TRUE(result.has_match);
    EXPECT_TRUE(result.has_new_data);
    EXPECT_EQ(result.error_message, "");
  }
}

TEST(RefineBoundaries, LeavesRecordsAloneWhenItCannotRead) {
  TempDir dir;
  const std::string source = dir.write("source", "0123456789ABCDEF");
  const std::string target = dir.write("target", "xx23456789yy");
  const std::vector<DiffInfo> records = {{0, 4, N}, {4, 4, 4}, {8, 4, N}};

  for (const auto& [source_path, target_path] :
       {std::pair{dir.path("missing"), target}, std::pair{source, dir.path("missing")}}) {
    DiffResult result = with_records(records);
    refine_boundaries(result, source_path, target_path, 4);
    EXPECT_EQ(testing::records_of(result), records);
    EXPECT_EQ(result.error_message, "");
  }
  // Two records or fewer: nothing to do even with readable files.
  DiffResult two = with_records({{0, 4, N}, {4, 4, 4}});
  refine_boundaries(two, source, target, 4);
  EXPECT_EQ(testing::records_of(two), (std::vector<DiffInfo>{{0, 4, N}, {4, 4, 4}}));

  // Negative lengths are refused, with every record as it was.
  DiffResult negative = with_records(records);
  EXPECT_THROW(refine_boundaries(negative, source, target, -4), std::length_error);
  EXPECT_EQ(testing::records_of(negative), records);
}

TEST(RefineBoundaries, ShortReadsNeverMoveABoundary) {
  // The records describe a 12-byte target that has since been cut to 5
  // bytes. Before the boundary at 6 the source holds zeros, which equal the
  // unread part of a zero-filled buffer: comparing unread bytes would move
  // the boundary onto bytes that do not exist.
  TempDir dir;
  const Bytes source("\0\0\0\0EFGH", 8);
  DiffResult result = with_records({{0, 6, N}, {6, 4, 4}, {10, 2, N}});
  refine_boundaries(result, dir.write("source", source), dir.write("target", "qqqqq"), 4);
  EXPECT_EQ(testing::records_of(result), (std::vector<DiffInfo>{{0, 6, N}, {6, 4, 4}, {10, 2, N}}));
}

TEST(ComputeDiff, EndToEnd) {
  struct Case {
    const char* name;
    Bytes source;
    Bytes target;
    std::int32_t block_size;
  };
  const Bytes base = testing::random_bytes(5000, 31, 'a', 'z');
  const Case cases[] = {
      {"identical", base, base, 64},
      {"insert in the middle", base, base.substr(0, 2500) + "INSERTED" + base.substr(2500), 64},
      {"delete and replace", base, base.substr(0, 1000) + "XYZ" + base.substr(1100, 3000), 32},
      {"moved blocks", base, base.substr(3000) + base.substr(0, 3000), 16},
      {"block length 1", base.substr(0, 300), base.substr(100, 150) + "!" + base.substr(0, 99), 1},
      {"block longer than the files", base.substr(0, 50), base.substr(0, 60), 4096},
      {"empty source", "", base.substr(0, 100), 8},
      {"empty target", base, "", 8},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DiffResult result =
        compute_diff(dir.write("source", c.source), dir.write("target", c.target), c.block_size);
    testing::expect_rebuilds_target(c.source, c.target, result);
  }

  // The worked refinement: the scan finds only the block at 4; the pass then
  // widens it by two bytes on each side.
  const DiffResult refined = compute_diff(dir.write("source", "0123456789ABCDEF"),
                                          dir.write("target", "xx23456789yy"), 4);
  EXPECT_EQ(testing::records_of(refined), (std::vector<DiffInfo>{{0, 2, N}, {2, 8, 2}, {10, 2, N}}));
  EXPECT_TRUE(refined.has_match);
  EXPECT_TRUE(refined.has_new_data);

  const DiffResult missing = compute_diff(dir.path("missing-source"), dir.path("missing-target"), 4);
  EXPECT_EQ(missing.error_message, "Can't open file: " + dir.path("missing-target"));
  EXPECT_THROW(compute_diff(dir.path("missing"), dir.path("missing"), 0), std::invalid_argument);
  EXPECT_THROW(compute_diff(dir.path("missing"), dir.path("missing"), -1), std::invalid_argument);
  EXPECT_THROW(compute_diff(dir.path("missing"), dir.path("missing"), kMaxBlockSize + 1),
               std::invalid_argument);
}

TEST(ComputeDiff, EqualsAPlainReimplementationAcrossChunks) {
  // At small block lengths the scan's buffer holds 8192 blocks, so these
  // targets span several chunks, with matches, runs and eight-block stretches
  // crossing chunk edges. Small alphabets make weak hashes collide.
  std::mt19937 engine(77);
  TempDir dir;
  for (int round = 0; round < 12; ++round) {
    const std::uint32_t block_size = std::uniform_int_distribution<std::uint32_t>(1, 9)(engine);
    const int top = round % 3 == 0 ? 'c' : round % 3 == 1 ? 'p' : 255;
    const Bytes source = testing::random_bytes(60000, 100 + round, top == 255 ? 0 : 'a', top);
    Bytes target;
    while (target.size() < 150000) {
      std::uniform_int_distribution<std::size_t> at(0, source.size() - 1);
      const std::size_t start = at(engine);
      target += source.substr(start, std::uniform_int_distribution<std::size_t>(1, 3000)(engine));
      target += testing::random_bytes(std::uniform_int_distribution<std::size_t>(0, 40)(engine), round, 0, 255);
    }
    SCOPED_TRACE(::testing::Message() << "round " << round << ", block " << block_size);
    const DiffResult result =
        compute_diff(dir.write("source", source), dir.write("target", target), static_cast<std::int32_t>(block_size));
    const testing::PlainResult plain = testing::plain_diff(source, target, block_size);
    testing::expect_rebuilds_target(source, target, result);
    ASSERT_EQ(testing::records_of(result), plain.records);
    EXPECT_EQ(result.has_match, plain.has_match);
    EXPECT_EQ(result.has_new_data, plain.has_new_data);
  }
}

}  // namespace
}  // namespace varnick
