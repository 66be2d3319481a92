#include "batch_compression.hpp"

#include <algorithm>
#include <future>
#include <system_error>
#include <utility>

#include "varnick/engine.hpp"

namespace varnick::delta {

namespace {

// Below this many new bytes a batch is compressed with its reference and
// without, and the smaller kept.
constexpr std::size_t kTriedWithoutReference = 64 << 10;
constexpr unsigned kMostWorkers = 8;
// Differences' positions and values at least kDifferencesApart long each,
// and at most kDifferencesApartAtMost, are compressed beside each other: a
// thread costs some 50 microseconds, zstd's 12 about that for 16 KiB; and
// the second compressor's tables, sized for what it is given, take at most
// 5.2 MiB a worker (zstd's own estimate at 19 for 256 KiB) beside the
// first's, where 2 MiB of values would take 33 MiB more. A 62 MB library's
// delta at level 19 took 0.8-1.0 s instead of 1.2-1.3 and peaked at 131 MiB
// instead of 115 (its bound: 182); at 128 KiB it gained nothing and still
// peaked 10 MiB higher.
constexpr std::size_t kDifferencesApart = 16 << 10;
constexpr std::size_t kDifferencesApartAtMost = 256 << 10;

}  // namespace

BatchCompressors::BatchCompressors(const BatchLevels& levels, unsigned threads)
    : instructions_(levels.instructions, threads),
      data_(levels.data, threads),
      reference_(levels.reference, threads),
      differences_(levels.differences, threads),
      values_(levels.differences, threads) {}

void BatchCompressors::compress(BatchJob& job) {
  // The differences are frames of their own, compressed on a thread of
  // their own beside the new bytes and the instructions: the last batch of
  // a delta is compressed alone, and a 7.7 MB data tar's batches took 35 ms
  // for their differences and 16 ms for their new bytes at zstd's 12.
  // (Without a thread to be had, here.)
  std::future<void> differences;
  if (!job.differences.empty()) {
    try {
      differences = std::async(std::launch::async, [this, &job] { compress_differences(job); });
    } catch (const std::system_error&) {
      compress_differences(job);
    }
  } else {
    job.stored_differences.clear();
  }
  // Whatever happens here, the differences' thread is done with `job`
  // before this returns.
  struct Wait {
    std::future<void>& future;
    ~Wait() {
      if (future.valid()) future.wait();
    }
  } wait{differences};
  job.stored_data.clear();
  if (!job.data.empty()) {
    if (job.ranges.empty()) {
      data_.compress(job.data, job.stored_data);
    } else {
      reference_.compress(job.data, job.stored_data, job.reference);
      // Bytes the reference did little for may do better without it, which
      // also spares its ranges.
      if (job.stored_data.size() > job.data.size() / 2 || job.data.size() <= kTriedWithoutReference) {
        data_.compress(job.data, alternative_);
        job.section.clear();
        append_reference(job.section, job.ranges);
        // (The ranges cost what they take beyond an empty reference's count.)
        if (alternative_.size() + 1 <= job.stored_data.size() + job.section.size()) {
          std::swap(job.stored_data, alternative_);
          job.ranges.clear();
        }
      }
    }
  }
  job.section.clear();
  append_reference(job.section, job.ranges);
  job.section.insert(job.section.end(), job.instructions.begin(), job.instructions.end());
  instructions_.compress(job.section, job.stored_instructions);
  if (differences.valid()) differences.get();
  // What the writer needs no more; their room serves the next batch.
  job.reference.clear();
  job.instructions.clear();
  job.data.clear();
  job.differences.clear();
}

void BatchCompressors::compress_differences(BatchJob& job) {
  job.stored_differences.clear();
  // Apart, the positions and the values compress a third smaller than
  // the differences whole at zstd's 19: 11.7 KB against 17.4 KB on a
  // 7.5 MB library's 1.7 MB of differences, 10,821 of them nonzero.
  split_differences(job.differences, sparse_);
  stored_positions_.clear();
  stored_values_.clear();
  // Each on a thread of its own when both are long: the last batch of a
  // delta is compressed alone, and a 7.7 MB data tar's last batch of
  // differences (124 KB of positions, 122 KB of values at zstd's 12) took
  // 45 ms one after the other. (Without a thread to be had, here.)
  std::future<void> values;
  if (std::min(sparse_.positions.size(), sparse_.values.size()) >= kDifferencesApart &&
      std::max(sparse_.positions.size(), sparse_.values.size()) <= kDifferencesApartAtMost) {
    try {
      values = std::async(std::launch::async, [this] { values_.compress(sparse_.values, stored_values_); });
    } catch (const std::system_error&) {
    }
  }
  // Whatever happens here, the values' thread is done with them before
  // this returns.
  struct Wait {
    std::future<void>& future;
    ~Wait() {
      if (future.valid()) future.wait();
    }
  } wait{values};
  if (!sparse_.positions.empty()) differences_.compress(sparse_.positions, stored_positions_);
  if (values.valid()) {
    values.get();
  } else if (!sparse_.values.empty()) {
    // With the positions' compressor, whose tables are sized for as much:
    // the values' own stays at kDifferencesApartAtMost's.
    differences_.compress(sparse_.values, stored_values_);
  }
  append_difference_head(job.stored_differences,
                         DifferenceHead{sparse_.values.size(), sparse_.positions.size(), stored_positions_.size()});
  job.stored_differences.insert(job.stored_differences.end(), stored_positions_.begin(), stored_positions_.end());
  job.stored_differences.insert(job.stored_differences.end(), stored_values_.begin(), stored_values_.end());
}

CompressionPool::CompressionPool(const BatchLevels& levels, unsigned threads, std::uint64_t source_size)
    : levels_(levels),
      wanted_(compression_workers(threads, source_size)),
      // The workers share the threads: zstd's own for each of them come out
      // of what the writer was given, so that eight workers with three
      // compressors each do not each start a full set (their buffers took a
      // 32 MB pair's delta to 476 MiB). Fewer workers for a small source do
      // not take more each: a worker's zstd threads hold tables of their
      // own. The frames are the same bytes for any number.
      zstd_threads_(std::max(1u, threads_or_cpus(threads) / compression_workers(threads, ~std::uint64_t{0}))),
      threads_(threads) {}

void CompressionPool::start_workers() {
  workers_.reserve(wanted_);
  for (unsigned i = 0; i < wanted_; ++i) {
    try {
      workers_.emplace_back([this] { work(levels_); });
    } catch (const std::system_error&) {
      break;  // no more threads to be had: those started do, or the caller
    }
  }
  started_ = true;
}

CompressionPool::~CompressionPool() { stop(); }

void CompressionPool::stop() noexcept {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    waiting_.clear();
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

void CompressionPool::work(BatchLevels levels) {
  std::optional<BatchCompressors> compressors;
  std::exception_ptr unready;
  try {
    compressors.emplace(levels, zstd_threads_);
  } catch (...) {
    unready = std::current_exception();
  }
  for (;;) {
    std::shared_ptr<Slot> slot;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      if (stopping_) return;
      slot = std::move(waiting_.front());
      waiting_.pop_front();
    }
    std::exception_ptr failure = unready;
    if (!failure) {
      try {
        compressors->compress(*slot->job);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    {
      const std::lock_guard lock(mutex_);
      slot->done = true;
      slot->failure = failure;
    }
    finished_.notify_all();
  }
}

void CompressionPool::submit(std::unique_ptr<BatchJob> job, bool here, bool more) {
  auto slot = std::make_shared<Slot>();
  slot->job = std::move(job);
  if (here) {
    compress(*slot);
    in_hand_.push_back(std::move(slot));
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    in_hand_.push_back(slot);
    waiting_.push_back(std::move(slot));
  }
  // A delta of one batch is compressed by the caller, in next_done(): the
  // workers start with the first batch that others follow. (Started with
  // the second, they left a 7.7 MB data tar's first batch waiting 26 ms,
  // the time the writer took to gather the second.)
  if (!started_ && wanted_ > 1 && (more || in_hand_.size() > 1)) start_workers();
  if (!workers_.empty()) {
    wake_.notify_one();
  } else if (wanted_ <= 1 || started_) {
    compress_here();
  }
}

void CompressionPool::compress_here() {
  std::shared_ptr<Slot> slot;
  {
    const std::lock_guard lock(mutex_);
    if (waiting_.empty()) return;
    slot = std::move(waiting_.front());
    waiting_.pop_front();
  }
  compress(*slot);
}

void CompressionPool::compress(Slot& slot) {
  try {
    if (!here_) here_.emplace(levels_, threads_);
    here_->compress(*slot.job);
  } catch (...) {
    slot.failure = std::current_exception();
  }
  const std::lock_guard lock(mutex_);
  slot.done = true;
}

std::unique_ptr<BatchJob> CompressionPool::next_done() {
  if (in_hand_.empty()) return nullptr;
  std::shared_ptr<Slot> slot = in_hand_.front();
  if (workers_.empty()) {
    while (!slot->done) compress_here();
  } else {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&slot] { return slot->done; });
  }
  in_hand_.pop_front();
  if (slot->failure) std::rethrow_exception(slot->failure);
  return std::move(slot->job);
}

unsigned compression_workers(unsigned threads, std::uint64_t source_size) noexcept {
  constexpr std::uint64_t kRoom = 32 << 20;
  const std::uint64_t room = source_size > ~std::uint64_t{0} - kRoom ? source_size : source_size + kRoom;
  const auto fit = static_cast<unsigned>(std::clamp<std::uint64_t>(room / kWorkerBytes, 1, kMostWorkers));
  return std::min(std::clamp(threads_or_cpus(threads), 1u, kMostWorkers), fit);
}

}  // namespace varnick::delta
