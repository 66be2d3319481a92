// The engine's front door: compare a source input with a target input at a
// block length. The Python module, the command, the benchmark and the fuzzers
// all come through here; the stages behind it are the engine's own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "varnick/block_size.hpp"
#include "varnick/diff_types.hpp"
#include "varnick/error.hpp"
#include "varnick/input.hpp"

namespace varnick {

// An optional report of a scan's progress: called once per chunk read (at
// most every few hundred KiB), never per byte, so it costs nothing when absent.
struct ScanProgress {
  void (*report)(void* context, std::uint64_t bytes_scanned, std::uint64_t target_size) = nullptr;
  void* context = nullptr;
};

// Called once per chunk of work in every stage, on the comparing thread,
// just before the cancel flag is read: a caller can look around (the Python
// module runs the interpreter's signal handlers) and raise the flag.
struct Checkpoint {
  void (*reached)(void* context) = nullptr;
  void* context = nullptr;
};

// Receives a comparison's records in target order, a batch at a time, as
// soon as each is final, on the comparing thread while the comparison goes
// on. It may throw std::bad_alloc, which stops the comparison with
// out_of_memory. With a sink the outcome's result holds no records, only its
// flags.
struct RecordSink {
  void (*take)(void* context, const DiffInfo* records, std::size_t count) = nullptr;
  void* context = nullptr;
};

struct DiffOptions {
  const ScanProgress* progress = nullptr;
  const Checkpoint* checkpoint = nullptr;
  // Checked once per chunk of work (about a MiB read, or a few thousand
  // records refined): once it reads true the comparison stops with
  // ErrorKind::cancelled. Another thread, or a signal handler, raises it.
  const std::atomic<bool>* cancel = nullptr;
  // The most threads the comparison may use, itself included: 0 for one
  // per CPU the process may run on, 1 for the calling thread alone, at most
  // kMostThreads. The threads come from one pool that every comparison of the
  // process shares. The engine reads no setting of its own: the module and
  // the command pass what VARNICK_THREADS or --threads ask for. The records
  // are the same whatever the number.
  unsigned threads = 0;
  const RecordSink* records = nullptr;
};

// Where one comparison spent its time, and what its index held.
struct DiffStats {
  double index_seconds = 0;
  double scan_seconds = 0;
  double refine_seconds = 0;
  std::uint64_t source_blocks = 0;    // blocks read from the source
  std::uint64_t distinct_blocks = 0;  // blocks the index kept
  std::uint64_t index_bytes = 0;      // memory mapped for the index
};

struct DiffOutcome {
  DiffResult result;            // empty when `error` is set
  std::optional<Error> error;   // why the comparison failed
  std::int32_t block_size = 0;  // the block length used (chosen when 0 was asked)
  DiffStats stats;

  bool ok() const noexcept { return !error; }
};

// The most threads a comparison, or a layer above, takes.
inline constexpr unsigned kMostThreads = 1024;

// The threads a comparison uses when DiffOptions::threads is 0: one per CPU
// the process could run on when the engine's pool was made.
unsigned comparison_threads() noexcept;

// The thread count a setting's text asks for (VARNICK_THREADS, which the
// module and the command read): 1 to kMostThreads, or 0 (one per CPU) for none, an
// empty text, or anything but a positive decimal number.
unsigned thread_count_setting(const char* text) noexcept;

// The CPUs this process may run on now (sched_getaffinity, so taskset and
// container limits count); at least 1, at most kMostThreads.
unsigned available_cpus() noexcept;

// A thread count as a layer takes it: `threads`, or available_cpus() for 0.
inline unsigned threads_or_cpus(unsigned threads) noexcept { return threads != 0 ? threads : available_cpus(); }

// Compares `target` with `source`: indexes the source's blocks, scans the
// target, widens the match boundaries. `block_size` 0 chooses the length from
// the source's size (default_block_size). Each input is read through the
// object given, never opened again.
//
// A source that is not open counts as empty: every target byte is new. A
// source whose read fails part-way keeps the blocks read before it (fewer
// matches, still exact records). Errors: bad_block_size before anything is
// read; a target that is not open gives its open_error(); a failing target
// read cannot_read; exhausted memory out_of_memory; a raised cancel flag
// cancelled. Throws nothing.
DiffOutcome compute_diff(Input& source, Input& target, std::int32_t block_size,
                         const DiffOptions& options = {}) noexcept;

}  // namespace varnick
