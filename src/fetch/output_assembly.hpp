// The fetched file as it is put together: a temporary beside the output
// (delta::AtomicOutput), sized up front and written by offset, from the
// seeds' blocks and the downloaded ranges in whatever order they come, then
// read back once to check its SHA-256 before it is renamed into place.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "atomic_output.hpp"
#include "range_plan.hpp"
#include "sha256.hpp"
#include "varnick/input.hpp"

namespace varnick::fetch {

// Raised by the downloads once every range has arrived, or once they have
// failed, for the pass that hashes the file.
class DownloadsDone {
 public:
  void finish(bool abandoned) {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      done_ = true;
      abandoned_ = abandoned;
    }
    changed_.notify_all();
  }
  // Waits for finish(); true when the downloads are all there.
  bool wait() {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this] { return done_; });
    return !abandoned_;
  }
  bool abandoned() {
    const std::lock_guard<std::mutex> hold(lock_);
    return done_ && abandoned_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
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
  // reading the temporary back front to back and hashing it; the bytes
  // between copies (the downloaded ones) once `downloads` says they are all
  // there. So the copy and the hash overlap, and a fetch costs about the
  // SHA-256 of the file (1.5 GB/s here) and not the copy besides. Returns the file's SHA-256; `progress` (may be null)
  // is told the bytes done. Throws delta::FileProblem (a seed that changed,
  // a failed read or write), delta::Cancelled, or nothing more than returns
  // an empty optional when `downloads` was abandoned.
  std::optional<delta::Sha256Digest> assemble(std::span<const LocalCopy> copies, std::span<FileInput* const> seeds,
                                              unsigned threads, DownloadsDone& downloads,
                                              void (*progress)(void*, std::uint64_t), void* context);

  // Renames the temporary into place (delta::AtomicOutput::commit).
  void commit() { out_.commit(); }

 private:
  delta::AtomicOutput out_;
  std::uint64_t size_;
  const std::atomic<bool>* cancel_;
};

}  // namespace varnick::fetch
