// Times each stage of one comparison and reports the index's memory.
// usage: engine_stages SOURCE TARGET BLOCK_SIZE
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "block_index.hpp"
#include "boundary_refinement.hpp"
#include "target_scan.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SOURCE TARGET BLOCK_SIZE\n", argv[0]);
    return 2;
  }
  const std::string source = argv[1];
  const std::string target = argv[2];
  const auto block_size = static_cast<std::int32_t>(std::atoi(argv[3]));
  using Clock = std::chrono::steady_clock;
  const auto seconds = [](Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
  };

  auto started = Clock::now();
  varnick::BlockIndex index;
  varnick::build_block_index(index, source, block_size);
  const double index_seconds = seconds(started);
  started = Clock::now();
  varnick::DiffResult result = varnick::scan_target(index, target, block_size);
  const double scan_seconds = seconds(started);
  started = Clock::now();
  varnick::refine_boundaries(result, source, target, block_size);
  const double refine_seconds = seconds(started);

  const double per_block = index.block_count() ? double(index.memory_bytes()) / double(index.block_count()) : 0;
  std::printf("index %.3f s  scan %.3f s  refine %.3f s  records %zu  blocks %llu (%llu distinct)  "
              "index memory %.1f MiB = %.1f bytes per block\n",
              index_seconds, scan_seconds, refine_seconds, result.infos.size(),
              static_cast<unsigned long long>(index.block_count()),
              static_cast<unsigned long long>(index.distinct_blocks()), index.memory_bytes() / 1048576.0, per_block);
  return result.error_message.empty() ? 0 : 1;
}
