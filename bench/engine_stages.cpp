// Times each stage of one comparison and reports the index's memory; then
// the index's build once more, and,
// on the same index and the same threads, the floor of a scan of a target
// unlike its source: each window's key and the filter's test of it, and
// nothing else (no read, no lookup past the filter, no records), over the
// target held in memory. A scan of unrelated data cannot be faster than
// that, whatever else it does.
// usage: engine_stages SOURCE TARGET BLOCK_SIZE [THREADS]
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "block_index.hpp"
#include "kernels/kernels.hpp"
#include "mapped_array.hpp"
#include "parallel_read.hpp"
#include "rolling_checksum.hpp"
#include "thread_pool.hpp"
#include "varnick/block_size.hpp"
#include "varnick/engine.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// As the scan does it in a run of windows that match nothing (next_match
// in target_scan.cpp): the keys of a batch of kBatch windows and the
// filter's test of the batch kLookahead windows behind them in one call,
// each key prefetching its filter word; near the ends, keys eight at a
// time and the filter's test apart. Returns how many of the windows
// first..last (positions in `data`) the filter admits.
constexpr std::uint32_t kBatch = varnick::kScanBatch;
constexpr std::uint32_t kLookahead = 64;
constexpr std::uint32_t kRing = 256;

std::uint64_t admitted_windows(const varnick::BlockIndex& index, const std::uint8_t* data, std::uint32_t first,
                               std::uint32_t last, std::uint32_t window) {
  // Window `first` is tested alone, as the scan looks it up alone; the
  // ring holds the windows after it, each batch's keys side by side.
  std::uint64_t keys[kRing];
  const std::uint32_t base = first + 1;
  const auto slot = [base](std::uint32_t position) { return (position - base) % kRing; };
  varnick::RollingChecksum checksum;
  checksum.update(data + first, window);
  const std::uint64_t first_key = index.key_of(checksum.weak_hash(), data + first, window);
  index.prefetch_filter(first_key);
  const auto keys_of_next_eight = varnick::kernels().keys_of_next_eight;
  const bool eights = window >= varnick::kShortestEightsWindow;
  std::uint64_t admitted = 0;
  std::uint32_t lead = first;
  for (std::uint32_t tested = base; tested <= last; tested += kBatch) {
    const std::uint32_t count = std::min(kBatch, last + 1 - tested);
    std::uint64_t held = 0;
    if (eights && lead + 1 >= tested + kBatch && lead + kBatch <= last && lead + 1 - tested <= kLookahead &&
        slot(lead + 1) % kBatch == 0) {
      held = index.scan_batch(checksum, data + lead, window, keys + slot(lead + 1), keys + slot(tested));
      lead += kBatch;
      if (count < kBatch) held &= (std::uint64_t{1} << count) - 1;
    } else {
      const std::uint32_t horizon = std::min(tested + kBatch + kLookahead - 1, last);
      if (eights) {
        for (; lead + 8 <= horizon && slot(lead + 1) % 8 == 0; lead += 8) {
          std::uint64_t* const eight = keys + slot(lead + 1);
          keys_of_next_eight(checksum, data + lead, window, false, eight);
          for (std::uint32_t j = 0; j < 8; ++j) index.prefetch_filter(eight[j]);
        }
      }
      while (lead < horizon) {
        ++lead;
        checksum.rotate(data[lead - 1], data[lead + window - 1]);
        keys[slot(lead)] = index.key_of(checksum.weak_hash(), data + lead, window);
        index.prefetch_filter(keys[slot(lead)]);
      }
      held = index.filter_admits_each(keys + slot(tested), count);
    }
    if (tested == base) held |= index.filter_admits_each(&first_key, 1) << kBatch;
    admitted += static_cast<std::uint64_t>(std::popcount(held));
  }
  return admitted;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s SOURCE TARGET BLOCK_SIZE [THREADS]\n", argv[0]);
    return 2;
  }
  varnick::DiffOptions options;
  if (argc == 5) options.threads = static_cast<unsigned>(std::atoi(argv[4]));
  varnick::FileInput source(argv[1]);
  varnick::FileInput target(argv[2]);
  const varnick::DiffOutcome outcome =
      varnick::compute_diff(source, target, static_cast<std::int32_t>(std::atoi(argv[3])), options);
  if (!outcome.ok()) {
    const varnick::Error& error = *outcome.error;
    std::fprintf(stderr, "engine_stages: failed (kind %d, errno %d) on '%s'\n", static_cast<int>(error.kind),
                 error.error_number, error.path.c_str());
    return 1;
  }
  const varnick::DiffStats& stats = outcome.stats;
  const double per_block = stats.source_blocks ? double(stats.index_bytes) / double(stats.source_blocks) : 0;
  std::printf("index %.3f s  scan %.3f s  refine %.3f s  records %zu  blocks %llu (%llu distinct)  "
              "index memory %.1f MiB = %.1f bytes per block  kernels %s\n",
              stats.index_seconds, stats.scan_seconds, stats.refine_seconds, outcome.result.infos.size(),
              static_cast<unsigned long long>(stats.source_blocks),
              static_cast<unsigned long long>(stats.distinct_blocks), stats.index_bytes / 1048576.0, per_block,
              varnick::kernels().name);

  // The floor, over the whole target in memory, cut into as many ranges
  // per thread as the scan's rounds give it.
  const auto window = static_cast<std::uint32_t>(outcome.block_size);
  varnick::FileInput again(argv[2]);
  const std::uint64_t size = again.size_hint();
  if (size < window || size >= (std::uint64_t{1} << 32)) return 0;
  varnick::ThreadPool& pool = varnick::ThreadPool::instance();
  const unsigned threads = pool.threads_for(options.threads);
  // The index again, in this process's second build: its memory comes
  // back from the first, so its time leaves out most of the first touch of
  // fresh pages, which on a shared virtual machine varies from a tenth of
  // a second to half a second for the index of 8M blocks.
  const Clock::time_point build_start = Clock::now();
  const varnick::BlockIndex index = varnick::build_block_index(source, window, options);
  std::printf("index built again %.3f s\n", seconds_since(build_start));
  varnick::MappedArray<std::uint8_t> bytes(static_cast<std::size_t>(size));
  const std::size_t n = varnick::read_in_parallel(again, bytes.data(), static_cast<std::size_t>(size), 0, pool, threads);
  const auto windows = static_cast<std::uint32_t>(n - window + 1);
  const std::uint32_t range = std::max<std::uint32_t>(1u << 19, window * 64);
  const std::size_t ranges = (windows + range - 1) / range;
  std::vector<std::uint64_t> admitted(ranges);
  const Clock::time_point start = Clock::now();
  pool.for_each(ranges, threads, [&](std::size_t k) {
    const auto first = static_cast<std::uint32_t>(k * range);
    const std::uint32_t last = std::min(windows, first + range) - 1;
    admitted[k] = admitted_windows(index, bytes.data(), first, last, window);
  });
  const double floor = seconds_since(start);
  std::uint64_t total = 0;
  for (const std::uint64_t a : admitted) total += a;
  std::printf("floor (keys + filter) %.3f s  %.2f ns per window per thread  admitted %.2f%%  scan / floor %.2f\n",
              floor, floor * 1e9 * threads / windows, 100.0 * double(total) / windows, stats.scan_seconds / floor);
  return 0;
}
