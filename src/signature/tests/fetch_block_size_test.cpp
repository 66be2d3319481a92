#include "fetch_block_size.hpp"

#include <gtest/gtest.h>

namespace varnick::signature {
namespace {

TEST(FetchBlockSize, WhereTheSignatureIsAHundredBlocks) {
  struct Case {
    std::uint64_t size;
    std::uint32_t block;
  };
  // B*B*100 >= 22*size, worked out by hand: 256 MiB needs B >= 7,680.
  const Case kTestCases[] = {
      {0, 1024},
      {std::uint64_t{4} << 20, 1024},    // needs 960
      {std::uint64_t{8} << 20, 2048},    // needs 1,358
      {std::uint64_t{256} << 20, 8192},  // needs 7,680
      {std::uint64_t{1} << 30, 16384},   // needs 15,360
      {std::uint64_t{4} << 30, 32768},   // needs 30,720
      {std::uint64_t{1} << 50, 1 << 20}, // the most
  };
  for (const Case& c : kTestCases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(fetch_block_size(c.size), c.block);
  }
}

}  // namespace
}  // namespace varnick::signature
