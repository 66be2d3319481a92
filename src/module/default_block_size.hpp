// The block length chosen when the caller gives none. Plain C++: it runs with
// the interpreter lock held but touches no interpreter object.
#pragma once

#include <cstdint>

namespace varnick {

// The size in bytes of the file that `path` names, following symbolic links;
// 0 when it cannot be queried or `path` is null.
std::int64_t file_size(const char* path) noexcept;

// The smallest power of two, at least 64, for which the source at `path`
// holds at most 2^23 whole blocks, capped at 2^26; 4096 for an empty source
// or one whose size cannot be queried.
std::int32_t default_block_size(const char* path) noexcept;

namespace internal {
// The choice for a source of `size` bytes; exposed for tests only.
std::int32_t block_size_for_size(std::int64_t size) noexcept;
}  // namespace internal

}  // namespace varnick
