#include "default_block_size.hpp"

#include <sys/stat.h>

#include "block_index.hpp"

namespace varnick {

namespace {

// Small enough to find short edits, large enough to keep the index at about
// eight million blocks: a source up to 512 MiB gets 64-byte blocks.
constexpr std::int64_t kMinBlockSize = 64;
constexpr std::int64_t kMaxWholeBlocks = std::int64_t{1} << 23;
// For an empty source the length does not matter; a page is a fair guess.
constexpr std::int32_t kEmptySourceBlockSize = 4096;

}  // namespace

std::int64_t file_size(const char* path) noexcept {
  if (path == nullptr) return 0;
  struct stat status;
  if (::stat(path, &status) != 0) return 0;
  return static_cast<std::int64_t>(status.st_size);
}

namespace internal {

std::int32_t block_size_for_size(std::int64_t size) noexcept {
  if (size <= 0) return kEmptySourceBlockSize;
  std::int64_t block_size = kMinBlockSize;
  while (size / block_size > kMaxWholeBlocks && block_size < kMaxBlockSize) block_size *= 2;
  return static_cast<std::int32_t>(block_size);
}

}  // namespace internal

std::int32_t default_block_size(const char* path) noexcept {
  return internal::block_size_for_size(file_size(path));
}

}  // namespace varnick
