#include "compute_diff.hpp"

#include "block_index.hpp"
#include "boundary_refinement.hpp"
#include "target_scan.hpp"

namespace varnick {

DiffResult compute_diff(const std::string& source_path, const std::string& target_path,
                        std::int32_t block_size, const ScanProgress* progress) {
  // Refuse before the index is built: indexing a large source with a block
  // length the scan will refuse would waste the whole read. Zero is left to
  // build_block_index, whose message names it.
  if (block_size != 0) require_scannable_block_size(block_size);
  DiffResult result;
  {
    BlockIndex index;
    build_block_index(index, source_path, block_size);
    result = scan_target(index, target_path, block_size, progress);
  }
  refine_boundaries(result, source_path, target_path, block_size);
  return result;
}

}  // namespace varnick
