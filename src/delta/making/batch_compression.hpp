// Compressing version 2's batches beside the thread that gathers them: a
// batch gathered (its instructions, its new bytes and its reference, read
// from the inputs by the writer) is compressed by one of a few workers, each
// with zstd contexts of its own, and handed back in the order it came, so
// that the delta's bytes are the same whatever the number of workers.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "varnick/format/instruction_codec.hpp"
#include "varnick/format/zstd_codec.hpp"

namespace varnick::delta {

// zstd's levels for a batch's parts (delta_writer.cpp chooses them).
struct BatchLevels {
  int instructions;
  int data;       // new bytes compressed alone
  int reference;  // new bytes compressed against a reference
  int differences;  // version 3's difference bytes
};

// A batch gathered, then compressed: the bytes of its head and sections.
struct BatchJob {
  std::uint64_t count = 0;
  std::uint64_t new_bytes = 0;
  std::uint64_t difference_bytes = 0;
  std::uint64_t target_offset = 0, target_length = 0;  // the target bytes its instructions describe
  std::vector<std::uint8_t> instructions;  // without the reference
  std::vector<std::uint8_t> data;
  std::vector<SourceRange> ranges;
  std::vector<std::uint8_t> reference;  // the ranges' bytes, end to end
  std::vector<std::uint8_t> differences;  // version 3: its copies' difference bytes

  // Filled in by BatchCompressors::compress().
  std::vector<std::uint8_t> section;  // the reference kept, then the instructions
  std::vector<std::uint8_t> stored_instructions, stored_data, stored_differences;
};

class BatchCompressors {
 public:
  // Each of its compressors may use `threads` of zstd's (Compressor).
  BatchCompressors(const BatchLevels& levels, unsigned threads);

  // Compresses `job`'s sections. Its new bytes are compressed against its
  // reference; a small batch, or one the reference did little for, is also
  // compressed without it, and the smaller kept (dropping the ranges).
  void compress(BatchJob& job);

 private:
  // Into job.stored_differences; touches nothing else of `job` or of this
  // but the differences' compressor and buffers.
  void compress_differences(BatchJob& job);

  Compressor instructions_, data_, reference_, differences_;
  Compressor values_;  // the differences' values, beside their positions
  std::vector<std::uint8_t> alternative_;
  std::vector<std::uint8_t> stored_positions_, stored_values_;  // the differences' own
  SparseDifferences sparse_;
};

class CompressionPool {
 public:
  // Up to compression_workers(threads, source_size) threads, started with
  // the first batch that others follow; the caller's thread compresses
  // when there is one batch, one worker wanted, or no thread to be had. `threads` is the
  // writer's: 0 for one per CPU; `source_size` the source's, which bounds
  // how many batches are in hand at once.
  CompressionPool(const BatchLevels& levels, unsigned threads, std::uint64_t source_size);
  ~CompressionPool();
  CompressionPool(const CompressionPool&) = delete;
  CompressionPool& operator=(const CompressionPool&) = delete;

  // Takes a batch; compressed batches come back from next_done() in the
  // order they were given. Holds at most `workers` + 1 of them at a time:
  // submit() waits while that many are in hand.
  // With `here`, the batch is compressed at once on the caller's thread
  // (still handed back in its turn). With `more`, other batches follow:
  // the workers start with this one.
  void submit(std::unique_ptr<BatchJob> job, bool here = false, bool more = false);
  // The oldest batch once compressed, or nothing when none is in hand;
  // rethrows what compressing it threw.
  std::unique_ptr<BatchJob> next_done();
  // Whether as many batches are in hand as the pool holds.
  bool full() const noexcept { return in_hand_.size() > std::max<std::size_t>(workers_.size(), 1); }

 private:
  struct Slot {
    std::unique_ptr<BatchJob> job;
    bool done = false;
    std::exception_ptr failure;
  };
  void work(BatchLevels levels);
  void start_workers();
  // Compresses the oldest batch no worker has taken, on the caller's thread.
  void compress_here();
  void compress(Slot& slot);
  // Stops the workers once their batch at hand is done, dropping those not
  // begun.
  void stop() noexcept;

  BatchLevels levels_;
  unsigned wanted_;
  unsigned zstd_threads_;  // for each worker's compressors
  unsigned threads_;
  bool started_ = false;
  std::optional<BatchCompressors> here_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_, finished_;
  std::deque<std::shared_ptr<Slot>> in_hand_;  // in the order given
  std::deque<std::shared_ptr<Slot>> waiting_;  // not yet taken by a worker
  bool stopping_ = false;
};

// How many workers compress a delta's batches for a writer given `threads`
// (0 for one per CPU the process may run on): at most 8, and no more than
// a source of `source_size` bytes leaves room for (kWorkerBytes each, out of
// the source's size plus 32 MiB: the comparison's index and the writer's
// own buffers take the rest of twice the source's size plus 64 MiB).
unsigned compression_workers(unsigned threads, std::uint64_t source_size) noexcept;

// What one worker holds at most, measured: a batch's reference (up to
// 4 MiB), new bytes and differences (2 MiB each), what they compress to,
// the batch waiting behind it, and zstd's tables for a reach of 6 MiB
// (Compressor). 14 MiB a worker on a 32 MB SQLite pair at levels 3 and 19.
inline constexpr std::uint64_t kWorkerBytes = 16 << 20;

}  // namespace varnick::delta
