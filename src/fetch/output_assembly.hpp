// The fetched file as it is put together: a temporary beside the output
// (delta::AtomicOutput), sized up front and written by offset, from the
// seeds' blocks and the downloaded ranges in whatever order they come, then
// read back once to check its SHA-256 before it is renamed into place.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "varnick/files/atomic_output.hpp"
#include "range_plan.hpp"
#include "varnick/format/sha256.hpp"
#include "varnick/input.hpp"

namespace varnick::fetch {

// What of the file has downloaded so far, told by the downloads as bytes
// arrive and waited on by the pass that hashes the file, so that the hash
// follows the downloads instead of waiting for the last of them.
class DownloadedRanges {
 public:
  // [offset, offset + length) has been written.
  void arrived(std::uint64_t offset, std::uint64_t length);
  // No more will arrive: all did, or the downloads failed (`abandoned`).
  void finish(bool abandoned);
  // Waits at most `timeout` for [begin, end) to arrive: true once it has
  // (or the downloads finished without failing), false once they failed,
  // nothing when the time ran out first.
  std::optional<bool> wait_for(std::uint64_t begin, std::uint64_t end, std::chrono::milliseconds timeout);
  bool abandoned();

 private:
  bool covers(std::uint64_t begin, std::uint64_t end) const;

  std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::uint64_t, std::uint64_t> ranges_;  // begin -> end, disjoint, not touching
  bool done_ = false;
  bool abandoned_ = false;
};

class OutputAssembly {
 public:
  // Creates the temporary for `plan`, `size` bytes long (a hole until
  // written). Throws delta::FileProblem.
  OutputAssembly(delta::OutputPlan plan, std::span<const delta::FileId> inputs, std::uint64_t size,
                 const std::atomic<bool>* cancel);

  // Writes `bytes` at `offset`; safe to call from several threads for
  // disjoint ranges. Throws delta::FileProblem.
  void place(std::uint64_t offset, std::span<const std::uint8_t> bytes);

  // Copies each of `copies` (ascending) from seeds[copy.seed] into the
  // temporary on up to `threads` threads, while this thread follows them,
  // hashing each copied piece from the buffer it was read into, and the
  // bytes between copies (the downloaded ones) read back from the temporary
  // as `downloads` says they arrive. So the copy and the hash overlap, and a
  // fetch costs about the SHA-256 of the file (1.5 GB/s here) and not the
  // copy besides; the copies' buffers take 1 MiB for each thread and 4 MiB
  // more, and the downloads' read-back 1 MiB. Returns the file's
  // SHA-256, nothing when `downloads` was abandoned; `hashed` counts the
  // bytes done, for a progress report on another thread. Throws
  // delta::FileProblem (a seed that changed, a failed read or write),
  // delta::Cancelled.
  std::optional<delta::Sha256Digest> assemble(std::span<const LocalCopy> copies, std::span<FileInput* const> seeds,
                                              unsigned threads, DownloadedRanges& downloads,
                                              std::atomic<std::uint64_t>& hashed);

  // Renames the temporary into place (delta::AtomicOutput::commit).
  void commit() { out_.commit(); }
  // Keeps the unfinished temporary as `path` (delta::AtomicOutput::keep_as).
  bool keep_as(const std::string& path) noexcept { return out_.keep_as(path); }
  // The bytes of the copies that assemble() has written so far.
  std::uint64_t copied_bytes() const noexcept { return copied_bytes_.load(std::memory_order_acquire); }

 private:
  delta::AtomicOutput out_;
  std::atomic<std::uint64_t> copied_bytes_{0};
  std::uint64_t size_;
  const std::atomic<bool>* cancel_;
};

}  // namespace varnick::fetch
