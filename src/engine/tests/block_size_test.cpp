#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "test_support.hpp"
#include "varnick/engine.hpp"

namespace varnick {
namespace {

TEST(DefaultBlockSize, FollowsTheSourceSize) {
  struct Case {
    std::uint64_t size;
    std::int32_t block_size;
  };
  const Case cases[] = {
      {0, 4096},
      {1, 64},
      {536870975, 64},  // 64 * 8388609 - 1: still at most 2^23 whole blocks
      {536870976, 128},
      {1073741951, 128},
      {1073741952, 256},
      {std::uint64_t{1} << 32, 512},
      {std::uint64_t{1} << 40, 1 << 17},
      // Never beyond the largest scannable length.
      {std::uint64_t{1} << 48, 1 << 25},
      {(std::uint64_t{1} << 48) + (std::uint64_t{1} << 25), 1 << 26},
      {std::uint64_t{1} << 62, 1 << 26},
      {std::numeric_limits<std::uint64_t>::max(), 1 << 26},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(default_block_size(c.size), c.block_size);
  }
}

TEST(DefaultBlockSize, ChosenFromTheOpenedSource) {
  // A sparse file: only its size is read before the comparison starts, and
  // the comparison is cancelled before it reads anything.
  testing::TempDir dir;
  const std::string source_path = dir.write("source", "");
  std::filesystem::resize_file(source_path, std::uint64_t{1} << 32);
  const std::atomic<bool> cancel{true};
  DiffOptions options;
  options.cancel = &cancel;
  struct Case {
    std::string source;
    std::int32_t block_size;
  };
  const Case cases[] = {{source_path, 512}, {dir.path("missing"), 4096}, {dir.path(""), 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    FileInput source(c.source);
    MemoryInput target("abc", 3);
    const DiffOutcome outcome = compute_diff(source, target, 0, options);
    EXPECT_EQ(outcome.block_size, c.block_size);
  }
}

TEST(BlockSize, BoundsAreOneErrorKindBeforeAnythingIsRead) {
  MemoryInput source("ABCD", 4);
  MemoryInput target("ABCD", 4);
  source.fail_reads_from(0, EIO);  // any read would show
  for (const std::int32_t block_size : {-1, kMaxBlockSize + 1, std::numeric_limits<std::int32_t>::min()}) {
    SCOPED_TRACE(block_size);
    const DiffOutcome outcome = compute_diff(source, target, block_size);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error->kind, ErrorKind::bad_block_size);
    EXPECT_FALSE(source.read_failed());
  }
  EXPECT_TRUE(is_valid_block_size(1));
  EXPECT_TRUE(is_valid_block_size(kMaxBlockSize));
  EXPECT_FALSE(is_valid_block_size(0));
}

}  // namespace
}  // namespace varnick
