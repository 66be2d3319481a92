#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "default_block_size.hpp"

namespace varnick {
namespace {

// Sparse files: only the size is queried, so even 2^40 bytes cost nothing.
class SparseFile {
 public:
  explicit SparseFile(std::uint64_t size)
      : path_(std::filesystem::temp_directory_path() /
              ("varnick-default-block-size-" + std::to_string(size))) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc).close();
    std::filesystem::resize_file(path_, size);
  }
  ~SparseFile() { std::filesystem::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const SparseFile file(c.size);
    EXPECT_EQ(file_size(file.path().c_str()), static_cast<std::int64_t>(c.size));
    EXPECT_EQ(default_block_size(file.path().c_str()), c.block_size);
  }
}

TEST(DefaultBlockSize, NeverExceedsTheLargestScannableLength) {
  // Files this large cannot be made on most file systems; the choice itself
  // is checked instead.
  EXPECT_EQ(internal::block_size_for_size(std::int64_t{1} << 48), 1 << 25);
  EXPECT_EQ(internal::block_size_for_size((std::int64_t{1} << 48) + (std::int64_t{1} << 25)), 1 << 26);
  EXPECT_EQ(internal::block_size_for_size(std::int64_t{1} << 62), 1 << 26);
  EXPECT_EQ(internal::block_size_for_size(std::numeric_limits<std::int64_t>::max()), 1 << 26);
}

TEST(DefaultBlockSize, SizeThatCannotBeQueried) {
  EXPECT_EQ(file_size(nullptr), 0);
  EXPECT_EQ(file_size("/nonexistent/varnick"), 0);
  EXPECT_EQ(default_block_size("/nonexistent/varnick"), 4096);
}

}  // namespace
}  // namespace varnick
