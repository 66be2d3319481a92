// What an index will need, against what this process may still take, so
// that a comparison that cannot finish is refused before it starts rather
// than killed by the system half-way (a 1 GiB pair at block length 1 grew to
// 22.5 GB before the kernel's out-of-memory killer ended it).
#pragma once

#include <cstdint>
#include <optional>

namespace varnick {

// Memory of the index per distinct block: 28 bytes of record, 10.7 of
// buckets at their load, 2 of filter, a few bits of flags (41.6 measured at
// eight million blocks). Every block is counted as distinct: the estimate
// is an upper bound, reached by sources that repeat nothing.
inline constexpr std::uint64_t kIndexBytesPerBlock = 42;
// The most bytes an index of `blocks` blocks may take. What the
// comparison takes besides (read rounds, scan buffers, the pool's stacks)
// is left out: a few MiB per thread, which a process short of even that
// meets as std::bad_alloc soon enough, and counting it would refuse small
// comparisons under tight limits that succeed.
inline std::uint64_t index_bytes_estimate(std::uint64_t blocks) noexcept {
  return blocks > UINT64_MAX / kIndexBytesPerBlock ? UINT64_MAX : blocks * kIndexBytesPerBlock;
}

// The bytes this process may still take, the least of: what its address
// space limit (RLIMIT_AS) leaves, what its control group's memory limits
// leave (cgroup v2 up the hierarchy, or v1), and the system's available
// memory and free swap. Nothing when none of them can be read. Reads a few
// small files of /proc and /sys: call it once per comparison, not per block.
std::optional<std::uint64_t> memory_available() noexcept;

}  // namespace varnick
