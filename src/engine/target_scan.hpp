// The scan of the target: a window of block_size bytes rolls over the target,
// and every window that equals a source block becomes a match record.
#pragma once

#include <cstdint>

#include "block_index.hpp"
#include "varnick/engine.hpp"

namespace varnick {

// Reads `target` once, front to back, and describes it as match and
// new-data records against `index`, which must have been built with the same
// block_size (1..kMaxBlockSize). The records cover the target contiguously
// from offset 0. Throws Failure with the target's read_error() when a read
// fails part-way (the records would otherwise describe a truncated target as
// if it were whole) or when the cancel flag is raised, std::bad_alloc when
// memory runs out. Cost: one rotate and one index probe per unmatched byte,
// one fresh checksum and one digest per matched block. `options.progress`,
// when given, hears of every chunk read.
//
// `source`, when given, is the input the index was built from: right after
// a match, the next window is compared with the source's bytes that follow
// the matched block, which stands in for a digest and a lookup whenever
// that block is the first with its bytes. The records are the same.
//
// `refiner`, when given, hears of the records after each round and at the
// end (boundary_refinement.hpp), and may take them out of the result.
class BoundaryRefiner;
DiffResult scan_target(const BlockIndex& index, Input& target, std::uint32_t block_size,
                       const DiffOptions& options = {}, const Input* source = nullptr,
                       BoundaryRefiner* refiner = nullptr);

// How a scan with several threads cuts each round into ranges. The records
// never depend on it; tests and the fuzzer make ranges tiny so that every
// seam between them is crossed.
struct ScanLayout {
  std::uint64_t range_bytes = std::uint64_t{1} << 19;
  std::uint64_t blocks_per_range = 64;
  std::uint32_t ranges = 0;  // per round; 0: one per thread
  std::uint64_t round_bytes = 0;  // at least this many per round, shared among its ranges
  std::uint32_t ranges_per_thread = 1;  // when `ranges` is 0
};
DiffResult scan_target(const BlockIndex& index, Input& target, std::uint32_t block_size, const DiffOptions& options,
                       const ScanLayout& layout, const Input* source = nullptr, BoundaryRefiner* refiner = nullptr);

// Appends a match record to `result`, or merges it into the last record when
// it continues that record in both the target and the source.
void append_info(DiffResult& result, const DiffInfo& record);

}  // namespace varnick
