// The scan of the target: a window of block_size bytes rolls over the target,
// and every window that equals a source block becomes a match record.
#pragma once

#include <cstdint>
#include <string>

#include "block_index.hpp"
#include "diff_types.hpp"

namespace varnick {

// Throws std::invalid_argument unless 1 <= block_size <= kMaxBlockSize.
void require_scannable_block_size(std::int32_t block_size);

// Reads the target at `target_path` once, front to back, and describes it as
// match and new-data records against `index`, which must have been built with
// the same block_size. The records cover the target contiguously from offset
// 0; a target that cannot be opened (or is a directory) gives
// "Can't open file: PATH", one whose read fails part-way "Can't read file:
// PATH", each with no records. Throws std::invalid_argument for a block_size
// outside 1..kMaxBlockSize before opening anything, std::bad_alloc when
// memory runs out. Cost: one rotate and one index probe per unmatched byte,
// one fresh checksum and one digest per matched block. `progress`, when
// given, hears of every chunk read.
DiffResult scan_target(const BlockIndex& index, const std::string& target_path, std::int32_t block_size,
                       const ScanProgress* progress = nullptr);

// Appends a match record to `result`, or merges it into the last record when
// it continues that record in both the target and the source.
void append_info(DiffResult& result, const DiffInfo& record);

}  // namespace varnick
