// The engine's single-call entry, for C++ callers outside the interpreter.
#pragma once

#include <cstdint>
#include <string>

#include "diff_types.hpp"

namespace varnick {

// Compares the target at `target_path` with the source at `source_path`:
// indexes the source, scans the target and refines the boundaries. Returns
// the result by value; failures that concern the files travel in its
// error_message. Throws std::invalid_argument for a block_size outside
// 1..67108864 before opening anything, std::bad_alloc when memory runs out.
// `progress`, when given, hears of the scan's progress.
DiffResult compute_diff(const std::string& source_path, const std::string& target_path,
                        std::int32_t block_size, const ScanProgress* progress = nullptr);

}  // namespace varnick
