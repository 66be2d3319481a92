// The one place that runs a comparison's stages, in order, and turns
// whatever stops them into the caller's Error.
#include <algorithm>
#include <chrono>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "block_index.hpp"
#include "boundary_refinement.hpp"
#include "failure.hpp"
#include "memory_budget.hpp"
#include "target_scan.hpp"
#include "thread_pool.hpp"

namespace varnick {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) noexcept {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The outcome of a comparison that stopped: no records, the error, and the
// block length it ran with.
DiffOutcome& fail(DiffOutcome& outcome, Error error) noexcept {
  outcome.result = DiffResult{};
  outcome.error = std::move(error);
  return outcome;
}

void note_index(DiffStats& stats, const BlockIndex& index, Clock::time_point start) noexcept {
  stats.index_seconds = seconds_since(start);
  stats.source_blocks = index.block_count();
  stats.distinct_blocks = index.distinct_blocks();
  stats.index_bytes = index.memory_bytes();
}

// Runs `stages`, which fill `outcome`, and turns what stops them into the
// outcome's error; `source_name` names the source for too_many_blocks.
template <class Stages>
DiffOutcome& run_stages(DiffOutcome& outcome, const std::string& source_name, Stages&& stages) noexcept {
  try {
    stages();
    return outcome;
  } catch (const Failure& failure) {
    // Copying the error's name may itself run out of memory.
    try {
      Error error = failure.error();
      if (error.kind == ErrorKind::too_many_blocks && error.path.empty()) error.path = source_name;
      return fail(outcome, std::move(error));
    } catch (const std::bad_alloc&) {
    }
  } catch (...) {
    // std::bad_alloc, or a container's length limit: both mean memory.
  }
  return fail(outcome, Error{ErrorKind::out_of_memory, 0, {}});
}

// Refuses, before anything is read, a comparison whose index of `blocks`
// blocks of `length` bytes from a source of `size` bytes would need more
// memory than the process may take: better at once than after minutes, or
// killed by the system half-way.
void check_memory(std::uint64_t blocks, std::uint64_t size, std::uint32_t length, const std::string& source_name) {
  const std::uint64_t needed = index_bytes_estimate(blocks);
  const std::optional<std::uint64_t> available = memory_available();
  if (!available || needed <= *available) return;
  Error error{ErrorKind::out_of_memory, 0, source_name};
  error.needed_bytes = needed;
  error.available_bytes = *available;
  for (std::uint64_t longer = std::uint64_t{length} * 2; longer <= kMaxBlockSize; longer *= 2) {
    // With room to spare: an estimate that only just fits leaves the
    // system nothing.
    if (index_bytes_estimate(blocks_of(size, static_cast<std::uint32_t>(longer))) <= *available / 2) {
      error.fitting_block_size = static_cast<std::int32_t>(longer);
      break;
    }
  }
  throw Failure(std::move(error));
}

}  // namespace

unsigned comparison_threads() noexcept {
  try {
    return ThreadPool::instance().concurrency();
  } catch (...) {
    return 1;  // no pool to be had: a comparison would fail for want of memory
  }
}

DiffOutcome compute_diff(Input& source, Input& target, std::int32_t block_size, const DiffOptions& options) noexcept {
  if (block_size == 0) block_size = default_block_size(source.is_open() ? source.size_hint() : 0);
  touch_exception_state();

  DiffOutcome outcome;
  // Refused before anything is read: indexing a large source with a length
  // the scan cannot use would waste the whole read.
  if (!is_valid_block_size(block_size)) return fail(outcome, Error{ErrorKind::bad_block_size, 0, {}});
  outcome.block_size = block_size;
  const auto length = static_cast<std::uint32_t>(block_size);

  return run_stages(outcome, source.name(), [&] {
    if (!target.is_open()) throw Failure(target.open_error());
    if (source.is_open()) {
      check_memory(blocks_of(source.size_hint(), length), source.size_hint(), length, source.name());
    }
    Clock::time_point start = Clock::now();
    const BlockIndex index = build_block_index(source, length, options);
    note_index(outcome.stats, index, start);
    // The boundaries are widened as the scan goes, so that the records are
    // final, and can be handed on, while the scan still runs.
    start = Clock::now();
    BoundaryRefiner refiner(&source, target, length, options);
    outcome.result = scan_target(index, target, length, options, &source, &refiner);
    outcome.stats.refine_seconds = refiner.seconds();
    outcome.stats.scan_seconds = seconds_since(start) - refiner.seconds();
  });
}

DiffOutcome compute_diff(SignatureSource& source, Input& target, const DiffOptions& options) noexcept {
  struct One final : TargetFeed {
    Input* target;
    explicit One(Input& only) noexcept : target(&only) {}
    Input* next() override { return std::exchange(target, nullptr); }
  } one(target);
  return compute_diff(source, one, options);
}

DiffOutcome compute_diff(SignatureSource& source, TargetFeed& targets, const DiffOptions& options) noexcept {
  touch_exception_state();
  DiffOutcome outcome;
  const std::uint32_t length = source.block_size();
  if (length == 0 || length > static_cast<std::uint32_t>(kMaxBlockSize)) {
    return fail(outcome, Error{ErrorKind::bad_block_size, 0, {}});
  }
  outcome.block_size = static_cast<std::int32_t>(length);
  return run_stages(outcome, source.name(), [&] {
    Input* target = targets.next();
    if (target == nullptr) return;
    if (!target->is_open()) throw Failure(target->open_error());
    check_memory(std::min(source.block_count_hint(), blocks_of(source.source_size(), length)), source.source_size(),
                 length, source.name());
    const Clock::time_point indexing = Clock::now();
    const BlockIndex index = build_block_index(source, options);
    note_index(outcome.stats, index, indexing);
    for (; target != nullptr; target = targets.next()) {
      if (!target->is_open()) throw Failure(target->open_error());
      const Clock::time_point start = Clock::now();
      // No source bytes to compare with: every block is confirmed by its
      // digest, and the boundaries stay where the scan put them.
      BoundaryRefiner hand_on(nullptr, *target, length, options);
      outcome.result = scan_target(index, *target, length, options, nullptr, &hand_on);
      outcome.stats.scan_seconds += seconds_since(start);
    }
  });
}

}  // namespace varnick
