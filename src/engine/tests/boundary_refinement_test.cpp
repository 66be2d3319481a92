#include <gtest/gtest.h>

#include "boundary_refinement.hpp"
#include "test_support.hpp"

namespace varnick {
namespace {

using testing::Bytes;
using testing::memory_input;
constexpr std::int64_t N = kNewData;

DiffResult with_records(const std::vector<DiffInfo>& records, bool has_match = true, bool has_new_data = true) {
  DiffResult result;
  result.infos = records;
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiffResult result = with_records(c.before);
    MemoryInput source = memory_input(c.source);
    MemoryInput target = memory_input(c.target);
    refine_boundaries(result, source, target, 4);
    EXPECT_EQ(testing::records_of(result), c.after);
    EXPECT_TRUE(result.has_match);
    EXPECT_TRUE(result.has_new_data);
  }
}

TEST(RefineBoundaries, LeavesRecordsAloneWhenItCannotRead) {
  const Bytes source_bytes = "0123456789ABCDEF";
  const Bytes target_bytes = "xx23456789yy";
  const std::vector<DiffInfo> records = {{0, 4, N}, {4, 4, 4}, {8, 4, N}};
  for (const bool source_fails : {true, false}) {
    SCOPED_TRACE(source_fails ? "source not open" : "target not open");
    MemoryInput source = memory_input(source_bytes);
    MemoryInput target = memory_input(target_bytes);
    (source_fails ? source : target).fail_open(ENOENT);
    DiffResult result = with_records(records);
    refine_boundaries(result, source, target, 4);
    EXPECT_EQ(testing::records_of(result), records);
  }
  // Two records or fewer: nothing to do, nothing read.
  MemoryInput source = memory_input(source_bytes);
  MemoryInput target = memory_input(target_bytes);
  source.fail_reads_from(0, EIO);
  target.fail_reads_from(0, EIO);
  DiffResult two = with_records({{0, 4, N}, {4, 4, 4}});
  refine_boundaries(two, source, target, 4);
  EXPECT_EQ(testing::records_of(two), (std::vector<DiffInfo>{{0, 4, N}, {4, 4, 4}}));
  EXPECT_FALSE(source.read_failed());
  EXPECT_FALSE(target.read_failed());
}

TEST(RefineBoundaries, ShortReadsNeverMoveABoundary) {
  // The records describe a 12-byte target that has since been cut to 5
  // bytes. Before the boundary at 6 the source holds zeros, which equal the
  // unread part of a zero-filled buffer: comparing unread bytes would move
  // the boundary onto bytes that do not exist.
  const Bytes source_bytes = std::string_view("\0\0\0\0EFGH", 8);
  MemoryInput source = memory_input(source_bytes);
  const Bytes target_bytes = "qqqqq";
  MemoryInput target = memory_input(target_bytes);
  DiffResult result = with_records({{0, 6, N}, {6, 4, 4}, {10, 2, N}});
  refine_boundaries(result, source, target, 4);
  EXPECT_EQ(testing::records_of(result), (std::vector<DiffInfo>{{0, 6, N}, {6, 4, 4}, {10, 2, N}}));
}

}  // namespace
}  // namespace varnick
