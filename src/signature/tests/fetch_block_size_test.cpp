#include "fetch_block_size.hpp"

#include <gtest/gtest.h>

namespace varnick::signature {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

TEST(FetchDigestBytes, HoldFalseMatchesBelowTwoToTheMinus32) {
  struct Case {
    std::uint64_t size;
    std::uint32_t block;
    std::uint32_t bytes;
  };
  // 8 D >= ceil(log2 size) + ceil(log2 blocks) + 32 - 24, worked out by hand.
  const Case kTestCases[] = {
      {16, 8, 4},                                   // 4 + 1 + 8 = 13 bits: the least, 4
      {kMiB, 1024, 5},                              // 20 + 10 + 8 = 38
      {kMiB + 1, 1024, 5},                          // 21 + 11 + 8 = 40
      {2 * kMiB + 1, 1024, 6},                      // 22 + 12 + 8 = 42, rounded up
      {1024 * kMiB, 16384, 7},                      // 30 + 16 + 8 = 54
      {1024 * kMiB, 12288, 7},                      // 30 + 17 + 8 = 55
      {std::uint64_t{1} << 40, 512 * 1024, 9},      // 40 + 21 + 8 = 69
      {std::uint64_t{1} << 60, 1024, 15},           // 60 + 50 + 8 = 118
      {~std::uint64_t{0}, 1, 16},                   // 64 + 64 + 8 = 136: the whole MD5
  };
  for (const Case& c : kTestCases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(fetch_digest_bytes(c.size, c.block), c.bytes);
  }
}

TEST(FetchBlockSize, WhereSignatureAndAHundredEditedBlocksAreLeast) {
  struct Case {
    std::uint64_t size;
    std::uint32_t block;
  };
  // blocks * (6 + D) + 100 * B, worked out by hand at the choice and its
  // neighbours: for 1 GiB, 11 KiB gives 95,326 * 13 + 1,126,400 = 2,365,638,
  // 12 KiB 87,382 * 13 + 1,228,800 = 2,364,766, 13 KiB 80,660 * 13 +
  // 1,331,200 = 2,379,780.
  const Case kTestCases[] = {
      {0, 1024},                                  // nothing to weigh: the least
      {4 * kMiB, 1024},                           // 4,096 * 12 + 102,400 against 2,048 * 12 + 204,800
      {256 * kMiB, 6144},                         // 5 KiB: 1,193,577; 6 KiB: 1,182,383; 7 KiB: 1,203,650
      {1024 * kMiB, 12288},
      {std::uint64_t{1} << 50, 1 << 20},          // the most
  };
  for (const Case& c : kTestCases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(fetch_block_size(c.size), c.block);
  }
}

}  // namespace
}  // namespace varnick::signature
