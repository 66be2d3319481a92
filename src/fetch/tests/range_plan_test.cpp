#include "range_plan.hpp"

#include <gtest/gtest.h>

namespace varnick::fetch {
namespace {

DiffInfo match(std::uint64_t seed_offset, std::uint64_t size, std::int64_t new_offset) {
  return DiffInfo{seed_offset, size, new_offset};
}

TEST(BlockMap, WholeBlocksFromTheFirstSeedThatHasThem) {
  // 10 blocks of 4 bytes and a last one of 2: 42 bytes.
  BlockMap map(42, 4);
  map.take(0, match(100, 8, 0));   // blocks 0, 1
  map.take(0, match(200, 6, 10));  // covers block 3 (12..16) whole, not 2
  map.take(1, match(0, 12, 0));    // blocks 0..2: only 2 is new
  map.take(1, match(50, 2, 40));   // the short last block
  map.take(1, match(7, 4, kNewData));
  EXPECT_EQ(map.local_bytes(), 4u * 4 + 2);
  const std::vector<LocalCopy> copies = {{0, 8, 0, 100}, {8, 4, 1, 8}, {12, 4, 0, 202}, {40, 2, 1, 50}};
  EXPECT_EQ(map.copies(), copies);
  const std::vector<ByteRange> missing = {{16, 40}};
  EXPECT_EQ(map.missing(), missing);
}

TEST(BlockMap, RepeatedBlocksAreCopiedFromWhereOneWasFound) {
  // Five blocks of 4 bytes; records of 2 bytes: blocks 0, 2 and 4 alike.
  const std::uint8_t records[] = {'z', 'z', 'a', 'a', 'z', 'z', 'b', 'b', 'z', 'z'};
  BlockMap map(20, 4);
  map.take(0, match(100, 4, 8));  // block 2 found
  map.take_repeats(records, 2);
  EXPECT_EQ(map.local_bytes(), 12u);
  EXPECT_EQ(map.copies(), (std::vector<LocalCopy>{{0, 4, 0, 100}, {8, 4, 0, 100}, {16, 4, 0, 100}}));
  EXPECT_EQ(map.missing(), (std::vector<ByteRange>{{4, 8}, {12, 16}}));
  // Most blocks found, two not: each takes the first block in the file's
  // order with its record (block 2), not the first the scan found (3).
  const std::uint8_t most[] = {'z', 'z', 'a', 'a', 'z', 'z', 'z', 'z', 'b', 'b', 'z', 'z'};
  BlockMap mostly(24, 4);
  mostly.take(0, match(100, 4, 12));
  mostly.take(0, match(200, 4, 8));
  mostly.take(0, match(300, 4, 4));
  mostly.take(0, match(400, 4, 16));
  mostly.take_repeats(most, 2);
  EXPECT_EQ(mostly.local_bytes(), 24u);
  EXPECT_EQ(mostly.copies(), (std::vector<LocalCopy>{{0, 4, 0, 200}, {4, 4, 0, 300}, {8, 4, 0, 200},
                                                     {12, 4, 0, 100}, {16, 4, 0, 400}, {20, 4, 0, 200}}));
  // Records that do not fit the map change nothing.
  BlockMap other(20, 4);
  other.take(0, match(100, 4, 8));
  other.take_repeats(std::span(records).first(8), 2);
  EXPECT_EQ(other.local_bytes(), 4u);
}

TEST(BlockMap, AReservedBlockIsNeitherCopiedNorMissingAndKeepsItsPlace) {
  // Five blocks of 4 bytes, all alike by their records; block 1 is reserved
  // (planned as a download) before a scan finds it and its repeats.
  const std::uint8_t records[] = {'z', 'z', 'z', 'z', 'z', 'z', 'z', 'z', 'z', 'z'};
  BlockMap map(20, 4);
  map.take(0, match(100, 4, 0));  // block 0
  map.reserve(1);
  map.reserve(0);  // found already: stays found
  map.take(0, match(200, 8, 4));  // blocks 1 and 2: only 2 is taken
  map.take_repeats(records, 2);   // blocks 3 and 4, not 1
  EXPECT_TRUE(map.decided(1));
  EXPECT_FALSE(map.found(1));
  EXPECT_TRUE(map.found(0));
  EXPECT_EQ(map.local_bytes(), 16u);
  EXPECT_EQ(map.copies(), (std::vector<LocalCopy>{{0, 4, 0, 100}, {8, 4, 0, 204}, {12, 4, 0, 100}, {16, 4, 0, 100}}));
  EXPECT_TRUE(map.missing().empty());
  // From a block on: what lies before it is left out.
  EXPECT_EQ(map.copies(3), (std::vector<LocalCopy>{{12, 4, 0, 100}, {16, 4, 0, 100}}));
  BlockMap gaps(20, 4);
  gaps.reserve(2);
  EXPECT_EQ(gaps.missing(), (std::vector<ByteRange>{{0, 8}, {12, 20}}));
  EXPECT_EQ(gaps.missing(3), (std::vector<ByteRange>{{12, 20}}));
}

TEST(BlockMap, NothingFoundIsOneRange) {
  BlockMap map(10, 4);
  EXPECT_EQ(map.missing(), (std::vector<ByteRange>{{0, 10}}));
  EXPECT_TRUE(map.copies().empty());
  EXPECT_TRUE(BlockMap(0, 4).missing().empty());
}

TEST(PlanRequests, SplitsLongRangesAndGroups) {
  const std::vector<ByteRange> missing = {{0, 10}, {20, 25}, {30, 31}, {40, 65}};
  const auto requests = plan_requests(missing, 2, 100, 10);
  const std::vector<RangeRequest> expected = {
      {{0, 10}, {20, 25}}, {{30, 31}, {40, 50}}, {{50, 60}, {60, 65}}};
  EXPECT_EQ(requests, expected);
  // The byte bound starts a new request.
  EXPECT_EQ(plan_requests(missing, 100, 12, 100).size(), 3u);
  EXPECT_EQ(range_header(requests[0]), "bytes=0-9,20-24");
}

TEST(Subtract, WhatIsStillMissing) {
  const std::vector<ByteRange> wanted = {{0, 10}, {20, 30}, {40, 50}};
  EXPECT_EQ(subtract(wanted, {}), wanted);
  EXPECT_EQ(subtract(wanted, {{0, 50}}), std::vector<ByteRange>{});
  EXPECT_EQ(subtract(wanted, {{25, 27}, {3, 5}, {0, 2}, {45, 100}}),
            (std::vector<ByteRange>{{2, 3}, {5, 10}, {20, 25}, {27, 30}, {40, 45}}));
  // A piece overlapping two ranges, and pieces that overlap each other.
  EXPECT_EQ(subtract(wanted, {{5, 22}, {6, 8}, {21, 24}}), (std::vector<ByteRange>{{0, 5}, {24, 30}, {40, 50}}));
}

}  // namespace
}  // namespace varnick::fetch
