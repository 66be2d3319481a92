// Times each stage of one comparison and reports the index's memory.
// usage: engine_stages SOURCE TARGET BLOCK_SIZE
#include <cstdio>
#include <cstdlib>

#include "varnick/engine.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SOURCE TARGET BLOCK_SIZE\n", argv[0]);
    return 2;
  }
  varnick::FileInput source(argv[1]);
  varnick::FileInput target(argv[2]);
  const varnick::DiffOutcome outcome =
      varnick::compute_diff(source, target, static_cast<std::int32_t>(std::atoi(argv[3])));
  if (!outcome.ok()) {
    std::fprintf(stderr, "engine_stages: %s\n", outcome.error->reason().c_str());
    return 1;
  }
  const varnick::DiffStats& stats = outcome.stats;
  const double per_block = stats.source_blocks ? double(stats.index_bytes) / double(stats.source_blocks) : 0;
  std::printf("index %.3f s  scan %.3f s  refine %.3f s  records %zu  blocks %llu (%llu distinct)  "
              "index memory %.1f MiB = %.1f bytes per block\n",
              stats.index_seconds, stats.scan_seconds, stats.refine_seconds, outcome.result.infos.size(),
              static_cast<unsigned long long>(stats.source_blocks),
              static_cast<unsigned long long>(stats.distinct_blocks), stats.index_bytes / 1048576.0, per_block);
  return 0;
}
