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
#include <exception>
#include <memory>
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

  // Gives `ranges` of the temporary their disk blocks now, as a hint, for
  // those the fetch will write (the file's zeros stay holes): a write into
  // a hole reserves and maps its blocks as it goes, and the copies' and
  // downloads' writes wait on each other for that. Measured on the pair of
  // 33 MB tars, the downloads (7.4 MB) took 50-57 ms after the scan instead
  // of 68-73 ms, the fetch 0.12-0.13 s instead of 0.14-0.19 s. Where the
  // file system does not offer it, or has less than twice the room free,
  // it does nothing.
  void preallocate(std::span<const ByteRange> ranges) noexcept;

  // Writes `bytes` at `offset`; safe to call from several threads for
  // disjoint ranges. Throws delta::FileProblem.
  void place(std::uint64_t offset, std::span<const std::uint8_t> bytes);

  // The plan that assemble() follows, told piece after piece in the file's
  // order as the fetch learns it, from any one thread at a time: each piece
  // starts where the one before ended. A copy is `copy.length` bytes of
  // seed number `copy.seed` (an index of assemble()'s `seeds`); a download
  // is a range that `downloads` will say has arrived. Copies are gathered in
  // groups of up to 1 MiB, each read by one copier: flush_plan() closes the
  // group being gathered, which the copiers do not take before, so the
  // planner calls it before it waits on anything; finish_plan() says the
  // plan reached the file's end.
  void plan_copy(const LocalCopy& copy);
  void plan_download(const ByteRange& range);
  void flush_plan();
  void finish_plan();
  // The bytes of the copies planned so far.
  std::uint64_t planned_copy_bytes() const;

  // Follows the plan: copies on up to `threads` threads of its own from
  // seeds[copy.seed] into the temporary, while this thread hashes each
  // copied piece from the buffer it was read into, in the file's order, and
  // the downloaded ones read back from the temporary as `downloads` says
  // they arrive. So the copy and the hash overlap each other and whatever
  // still plans the rest of the file, and a fetch costs about the SHA-256
  // of the file (1.5 GB/s here) and not the copy besides; the copies'
  // buffers take 1 MiB for each thread and 4 MiB more, and the downloads'
  // read-back 1 MiB. Returns the file's SHA-256, nothing when `downloads`
  // was abandoned; `hashed` counts the bytes done, for a progress report
  // on another thread. Throws delta::FileProblem (a seed that changed, a
  // failed read or write), delta::Cancelled.
  std::optional<delta::Sha256Digest> assemble(std::span<FileInput* const> seeds, unsigned threads,
                                              DownloadedRanges& downloads, std::atomic<std::uint64_t>& hashed);

  // Renames the temporary into place (delta::AtomicOutput::commit).
  void commit() { out_.commit(); }
  // Keeps the unfinished temporary as `path` (delta::AtomicOutput::keep_as).
  bool keep_as(const std::string& path) noexcept { return out_.keep_as(path); }
  // The bytes of the copies that assemble() has written so far.
  std::uint64_t copied_bytes() const noexcept { return copied_bytes_.load(std::memory_order_acquire); }

 private:
  static constexpr std::uint32_t kDownloaded = 0xFFFFFFFFu;
  struct Piece {
    LocalCopy copy;          // seed kDownloaded for a download
    std::size_t group = 0;   // a copy's group
    std::size_t place = 0;   // and where in the group's buffer it goes
  };
  struct Group {
    std::vector<std::size_t> pieces;  // indexes into pieces_
    std::uint64_t bytes = 0;
  };
  using Buffer = std::unique_ptr<std::uint8_t[]>;
  void add_piece(const LocalCopy& piece);
  std::size_t closed_groups() const noexcept { return groups_.size() - (open_group_ ? 1 : 0); }
  // With lock_ held: notes that group g is hashed or written (`done`), and
  // gives its buffer back to the pool once it is both.
  void group_finished(std::size_t g, std::uint8_t done);

  // The plan and the copiers' hand-over, all guarded by lock_.
  mutable std::mutex lock_;
  std::condition_variable progressed_;  // a piece planned or copied, a group closed, a failure
  std::condition_variable room_;        // a buffer given back, a group closed, a failure
  std::vector<Piece> pieces_;
  std::vector<Group> groups_;
  // A copied group's bytes, by group, from its read until it is both
  // hashed and written (group_done_).
  std::vector<Buffer> filled_;
  static constexpr std::uint8_t kHashed = 1, kWritten = 2;
  std::vector<std::uint8_t> group_done_;
  std::size_t groups_written_ = 0;
  std::vector<Buffer> free_buffers_;
  std::size_t buffers_made_ = 0;
  std::size_t next_group_ = 0;  // the next for a copier
  bool open_group_ = false;
  bool plan_done_ = false;
  bool stop_ = false;
  std::exception_ptr failure_;
  std::uint64_t planned_end_ = 0;
  std::uint64_t planned_copy_bytes_ = 0;

  delta::AtomicOutput out_;
  std::atomic<std::uint64_t> copied_bytes_{0};
  std::uint64_t size_;
  const std::atomic<bool>* cancel_;
};

}  // namespace varnick::fetch
