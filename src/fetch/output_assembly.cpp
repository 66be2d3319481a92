#include "output_assembly.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "varnick/files/descriptor_stream.hpp"
#include "varnick/format/delta_errors.hpp"
#include "varnick/format/sha256.hpp"

namespace varnick::fetch {

namespace {

// Copies and reads go through a buffer of this size: large enough that the
// calls cost nothing beside the bytes, small enough for a few threads.
constexpr std::size_t kBufferBytes = std::size_t{1} << 20;
// Copies are shared among the copiers in pieces of at most this size (short
// ones grouped up to it), each read into a buffer of its own; at most
// kPiecesAhead more than copiers wait to be hashed (with 4 copiers, 8 MiB
// of buffers). At 2 MiB the buffers took 16 MiB, a quarter of the client's
// peak, and the copy went no faster.
constexpr std::uint64_t kPieceBytes = std::uint64_t{1} << 20;
constexpr unsigned kPiecesAhead = 4;
// Downloaded bytes are started for the disk in calls of about this many, or
// of at most this span of the file, so that few are left for the fsync.
constexpr std::uint64_t kWriteOutBytes = std::uint64_t{4} << 20;
constexpr std::uint64_t kWriteOutSpan = std::uint64_t{64} << 20;

bool all_zero(std::span<const std::uint8_t> bytes) noexcept {
  return bytes.empty() || (bytes[0] == 0 && std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0);
}

}  // namespace

void DownloadedRanges::arrived(std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    std::uint64_t begin = offset, end = offset + length;
    auto it = ranges_.upper_bound(begin);
    if (it != ranges_.begin() && std::prev(it)->second >= begin) {
      --it;
      begin = it->first;
      end = std::max(end, it->second);
      it = ranges_.erase(it);
    }
    while (it != ranges_.end() && it->first <= end) {
      end = std::max(end, it->second);
      it = ranges_.erase(it);
    }
    ranges_.emplace(begin, end);
  }
  changed_.notify_all();
}

void DownloadedRanges::finish(bool abandoned) {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    if (done_) return;
    done_ = true;
    abandoned_ = abandoned;
  }
  changed_.notify_all();
}

bool DownloadedRanges::covers(std::uint64_t begin, std::uint64_t end) const {
  auto it = ranges_.upper_bound(begin);
  if (it == ranges_.begin()) return false;
  --it;
  return it->second >= end;
}

std::optional<bool> DownloadedRanges::wait_for(std::uint64_t begin, std::uint64_t end,
                                               std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(lock_);
  if (!changed_.wait_for(hold, timeout, [&] { return done_ || covers(begin, end); })) return std::nullopt;
  return covers(begin, end) || !abandoned_;
}

bool DownloadedRanges::abandoned() {
  const std::lock_guard<std::mutex> hold(lock_);
  return done_ && abandoned_;
}

OutputAssembly::OutputAssembly(delta::OutputPlan plan, std::span<const delta::FileId> inputs, std::uint64_t size,
                               const std::atomic<bool>* cancel)
    : out_(plan, inputs, cancel), size_(size), cancel_(cancel) {
  if (::ftruncate(out_.descriptor(), static_cast<off_t>(size)) != 0) {
    throw delta::system_problem("cannot write", plan.path, errno);
  }
}

void OutputAssembly::preallocate(std::span<const ByteRange> ranges) noexcept {
#ifdef FALLOC_FL_KEEP_SIZE
  // A fetch that fails keeps its temporary as the partial file, with all
  // it was given: on a disk short of room, the blocks are left to the
  // writes, as they would be without this, so that a failed fetch holds
  // only what it wrote.
  std::uint64_t wanted = 0;
  for (const ByteRange& range : ranges) wanted += range.length();
  struct statvfs disk;
  if (::fstatvfs(out_.descriptor(), &disk) != 0 ||
      std::uint64_t{disk.f_bavail} * disk.f_frsize / 2 < wanted) {
    return;
  }
  for (const ByteRange& range : ranges) {
    if (::fallocate(out_.descriptor(), 0, static_cast<off_t>(range.begin), static_cast<off_t>(range.length())) != 0) {
      return;  // not offered here, or no room: the writes will say
    }
  }
#else
  static_cast<void>(ranges);
#endif
}

void OutputAssembly::place(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(out_.descriptor(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) {
        delta::check_cancelled(cancel_);
        continue;
      }
      throw delta::system_problem("cannot write", out_.temporary_path(), errno);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
}

void OutputAssembly::add_piece(const LocalCopy& piece) {
  pieces_.push_back(Piece{piece, 0, 0});
  planned_end_ = piece.offset + piece.length;
  if (piece.seed == kDownloaded) return;
  // Copied pieces in groups of consecutive ones that fit one buffer, each
  // group read by one copier and handed over at once: a piece to a buffer
  // cost a hand-over and a wake-up of the hashing thread for each short
  // copy. On the pair of 33 MB tars the pass ended 40 ms after the last
  // download that way, 20 ms this way.
  if (!open_group_ || groups_.back().bytes + piece.length > kPieceBytes) {
    groups_.emplace_back();
    filled_.emplace_back();
    group_done_.push_back(0);
    open_group_ = true;
  }
  pieces_.back().group = groups_.size() - 1;
  pieces_.back().place = static_cast<std::size_t>(groups_.back().bytes);
  groups_.back().pieces.push_back(pieces_.size() - 1);
  groups_.back().bytes += piece.length;
  planned_copy_bytes_ += piece.length;
}

void OutputAssembly::plan_copy(const LocalCopy& copy) {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    for (std::uint64_t done = 0; done < copy.length; done += kPieceBytes) {
      add_piece(LocalCopy{copy.offset + done, std::min(kPieceBytes, copy.length - done), copy.seed,
                          copy.seed_offset + done});
    }
  }
  progressed_.notify_all();
}

void OutputAssembly::plan_download(const ByteRange& range) {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    for (std::uint64_t done = 0; done < range.length(); done += kPieceBytes) {
      add_piece(LocalCopy{range.begin + done, std::min(kPieceBytes, range.length() - done), kDownloaded, 0});
    }
  }
  progressed_.notify_all();
}

void OutputAssembly::flush_plan() {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    if (!open_group_) return;
    open_group_ = false;
  }
  room_.notify_all();
  progressed_.notify_all();
}

void OutputAssembly::finish_plan() {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    open_group_ = false;
    plan_done_ = true;
  }
  room_.notify_all();
  progressed_.notify_all();
}

std::uint64_t OutputAssembly::planned_copy_bytes() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return planned_copy_bytes_;
}

void OutputAssembly::group_finished(std::size_t g, std::uint8_t done) {
  group_done_[g] |= done;
  if (group_done_[g] == (kHashed | kWritten)) {
    free_buffers_.push_back(std::move(filled_[g]));
    room_.notify_one();
  }
}

std::optional<delta::Sha256Digest> OutputAssembly::assemble(std::span<FileInput* const> seeds, unsigned threads,
                                                            DownloadedRanges& downloads,
                                                            std::atomic<std::uint64_t>& hashed) {
  // Copiers take the groups in the file's order: each reads a group from
  // the seeds into a buffer of its own, hands the buffer to this thread,
  // which hashes the pieces in the file's order, and writes it to the
  // temporary meanwhile; the buffer goes back to the pool once both are done.
  // So each copied byte is read once and hashed from where it was read, not
  // read back from the temporary. A copier takes a buffer before it takes a
  // group, so the earliest piece not yet hashed always has one or will (the
  // buffers of the groups before it come back once written), and the
  // bounded pool can never stall the pass; the pool
  // also keeps the copiers from running far ahead of the hash, which
  // matters because their writes and the downloads' take the same lock of
  // the file. Measured on 1 GiB with 100 scattered edits (1.7 MB to
  // download), from the end of the scan: when four copiers ran freely and
  // the hash read the temporary back, the downloads took 0.10-0.16 s and
  // the pass 0.75-0.90 s; now 0.02 s and 0.71 s, against 0.69 s for the
  // SHA-256 of 1 GiB alone.
  const unsigned copiers = std::max(threads, 1u);
  const std::size_t most_buffers = copiers + kPiecesAhead;
  const auto copy_work = [&] {
    try {
      for (;;) {
        Buffer buffer;
        std::vector<LocalCopy> work;
        std::vector<std::size_t> places;
        std::size_t g = 0;
        std::uint64_t bytes = 0;  // the group's
        {
          std::unique_lock<std::mutex> hold(lock_);
          // The timeout only bounds how late a cancellation is seen.
          while (!stop_ && !(plan_done_ && next_group_ == groups_.size()) &&
                 (next_group_ >= closed_groups() || (free_buffers_.empty() && buffers_made_ == most_buffers))) {
            room_.wait_for(hold, std::chrono::milliseconds(50));
            delta::check_cancelled(cancel_);
          }
          if (stop_ || next_group_ == groups_.size()) return;
          if (free_buffers_.empty()) {
            free_buffers_.emplace_back(new std::uint8_t[static_cast<std::size_t>(kPieceBytes)]);
            ++buffers_made_;
          }
          buffer = std::move(free_buffers_.back());
          free_buffers_.pop_back();
          g = next_group_++;
          bytes = groups_[g].bytes;
          for (const std::size_t i : groups_[g].pieces) {
            work.push_back(pieces_[i].copy);
            places.push_back(pieces_[i].place);
          }
        }
        for (std::size_t c = 0; c < work.size(); ++c) {
          const LocalCopy& piece = work[c];
          FileInput& seed = *seeds[piece.seed];
          std::uint8_t* const into = buffer.get() + places[c];
          for (std::uint64_t done = 0; done < piece.length;) {
            delta::check_cancelled(cancel_);
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(kBufferBytes, piece.length - done));
            const std::size_t got = seed.read_shared(into + done, want, piece.seed_offset + done);
            if (got != want) throw delta::FileProblem("cannot read ", seed.name(), ": it changed while it was read");
            done += got;
          }
        }
        // The hash takes the group as soon as it is read, while this thread
        // writes it: the hash waits at each edit for the group after it, and
        // so waited for a read and a write where it now waits for a read.
        // The buffer goes back to the pool once both are done with it.
        const std::uint8_t* const group_bytes = buffer.get();
        {
          const std::lock_guard<std::mutex> hold(lock_);
          filled_[g] = std::move(buffer);
        }
        progressed_.notify_all();
        // Pieces that follow each other in the file are one write: on the
        // pair of 33 MB tars, 1,700 copies in 33 groups. Zeros stay a hole
        // of the temporary, which reads as zeros: a sparse disk image stays
        // sparse and costs no writes.
        std::uint64_t run_offset = 0;
        std::size_t run_place = 0, run_length = 0;
        const auto write_run = [&] {
          if (run_length != 0) place(run_offset, {group_bytes + run_place, run_length});
          run_length = 0;
        };
        for (std::size_t c = 0; c < work.size(); ++c) {
          const LocalCopy& piece = work[c];
          const std::size_t length = static_cast<std::size_t>(piece.length);
          if (all_zero({group_bytes + places[c], length})) {
            write_run();
            continue;
          }
          if (run_length == 0 || run_offset + run_length != piece.offset) {
            write_run();
            run_offset = piece.offset;
            run_place = places[c];
          }
          run_length += length;
        }
        write_run();
#ifdef SYNC_FILE_RANGE_WRITE
        // Starts writing the group to the disk now, while the hash goes on,
        // so that the fsync before the rename finds little left to write:
        // one call for the group's span, not one for each short copy in it
        // (a disk request each, contending for the file's lock with the
        // writes). Here and not behind the hash: 126 calls there, one for
        // each 8 MiB of 1 GiB, held the hash up 0.12 s in all.
        if (!work.empty()) {
          ::sync_file_range(out_.descriptor(), static_cast<off_t>(work.front().offset),
                            static_cast<off_t>(work.back().offset + work.back().length - work.front().offset),
                            SYNC_FILE_RANGE_WRITE);
        }
#endif
        copied_bytes_.fetch_add(bytes, std::memory_order_release);
        {
          const std::lock_guard<std::mutex> hold(lock_);
          group_finished(g, kWritten);
          ++groups_written_;
        }
        progressed_.notify_all();  // the hash waits for the last writes too
      }
    } catch (...) {
      {
        const std::lock_guard<std::mutex> hold(lock_);
        if (!failure_) failure_ = std::current_exception();
        stop_ = true;
      }
      progressed_.notify_all();
      room_.notify_all();
    }
  };
  std::vector<std::thread> pool;
  struct JoinPool {
    OutputAssembly& self;
    std::vector<std::thread>& pool;
    ~JoinPool() {
      {
        const std::lock_guard<std::mutex> hold(self.lock_);
        self.stop_ = true;
      }
      self.room_.notify_all();
      for (std::thread& thread : pool) thread.join();
    }
  } join_pool{*this, pool};
  for (unsigned i = 0; i < copiers; ++i) {
    try {
      pool.emplace_back(copy_work);
    } catch (const std::system_error&) {
      if (pool.empty()) throw;
      break;  // fewer copiers
    }
  }

  const delta::UniqueDescriptor readback(::open(out_.temporary_path().c_str(), O_RDONLY | O_CLOEXEC));
  if (readback.get() < 0) throw delta::system_problem("cannot read", out_.temporary_path(), errno);
  const Buffer downloaded(new std::uint8_t[kBufferBytes]);
  // All before the hash's place has been downloaded or read from a seed, so
  // a span ending there may be started for the disk: a copier still
  // writing a group in it has started its own.
  struct WriteOut {
    int descriptor;
    std::uint64_t from = 0;     // the first byte not yet started by this
    std::uint64_t pending = 0;  // downloaded bytes in [from, until)
    std::uint64_t until = 0;    // the end of the last downloaded range
    void downloaded(const LocalCopy& range) noexcept {
      pending += range.length;
      until = range.offset + range.length;
      if (pending >= kWriteOutBytes || until - from >= kWriteOutSpan) rest();
    }
    void rest() noexcept {
      if (pending == 0) return;
#ifdef SYNC_FILE_RANGE_WRITE
      ::sync_file_range(descriptor, static_cast<off_t>(from), static_cast<off_t>(until - from), SYNC_FILE_RANGE_WRITE);
#endif
      from = until;
      pending = 0;
    }
  } write_out{out_.descriptor()};
  delta::Sha256 hash;
  const std::uint8_t* group_bytes = nullptr;  // of the group being hashed, owned by filled_
  for (std::size_t i = 0;; ++i) {
    Piece piece;
    bool last_of_group = false;
    {
      std::unique_lock<std::mutex> hold(lock_);
      // Woken by each piece planned; the timeout only bounds how late a
      // cancellation or abandoned downloads are seen.
      while (i >= pieces_.size() && !plan_done_ && !stop_) {
        progressed_.wait_for(hold, std::chrono::milliseconds(50));
        delta::check_cancelled(cancel_);
        if (downloads.abandoned()) return std::nullopt;
      }
      if (failure_) std::rethrow_exception(failure_);
      if (stop_) return std::nullopt;
      if (i >= pieces_.size()) break;
      piece = pieces_[i];
      if (piece.copy.seed != kDownloaded && !group_bytes) {
        // Woken by each copied group, as above.
        while (!filled_[piece.group] && !stop_) {
          progressed_.wait_for(hold, std::chrono::milliseconds(50));
          delta::check_cancelled(cancel_);
          if (downloads.abandoned()) return std::nullopt;
        }
        if (failure_) std::rethrow_exception(failure_);
        if (!filled_[piece.group]) return std::nullopt;
        group_bytes = filled_[piece.group].get();
      }
      // A group is taken once closed, so its last piece is known by now.
      if (piece.copy.seed != kDownloaded) last_of_group = groups_[piece.group].pieces.back() == i;
    }
    const LocalCopy& copy = piece.copy;
    if (copy.seed != kDownloaded) {
      delta::check_cancelled(cancel_);
      if (downloads.abandoned()) return std::nullopt;
      hash.update(group_bytes + piece.place, static_cast<std::size_t>(copy.length));
      if (last_of_group) {
        {
          const std::lock_guard<std::mutex> hold(lock_);
          group_finished(piece.group, kHashed);
        }
        group_bytes = nullptr;
      }
      hashed.store(copy.offset + copy.length, std::memory_order_relaxed);
      continue;
    }
    std::optional<bool> there;
    while (!(there = downloads.wait_for(copy.offset, copy.offset + copy.length, std::chrono::milliseconds(50)))) {
      delta::check_cancelled(cancel_);
    }
    if (!*there) return std::nullopt;
    for (std::uint64_t done = 0; done < copy.length;) {
      delta::check_cancelled(cancel_);
      if (downloads.abandoned()) return std::nullopt;
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBufferBytes, copy.length - done));
      for (std::size_t got = 0; got < want;) {
        const ssize_t n =
            ::pread(readback.get(), downloaded.get() + got, want - got, static_cast<off_t>(copy.offset + done + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw delta::system_problem("cannot read", out_.temporary_path(), n < 0 ? errno : EIO);
        got += static_cast<std::size_t>(n);
      }
      hash.update(downloaded.get(), want);
      done += want;
      hashed.store(copy.offset + done, std::memory_order_relaxed);
    }
    // As a copier does for its group, the downloaded bytes start for the
    // disk before the fsync that precedes the rename, which took 22-32 ms
    // on the pair of 33 MB tars (7.4 MB downloaded) and takes 1-2 ms so.
    // One call for every kWriteOutBytes downloaded, not one for each
    // downloaded range: the tars' 1,600 ranges of 4.6 KB on average made
    // 1,600 calls on this thread, each a disk request of its own, while
    // the hash, the longest part of a fetch, waited on them.
    write_out.downloaded(copy);
  }
  write_out.rest();
  if (planned_end_ != size_) return std::nullopt;  // the plan stopped short: not the file
  {
    // The hash may end before the copiers' last writes: the file is whole,
    // and may be renamed, once they are done.
    std::unique_lock<std::mutex> hold(lock_);
    while (groups_written_ < groups_.size() && !stop_) {
      progressed_.wait_for(hold, std::chrono::milliseconds(50));
      delta::check_cancelled(cancel_);
    }
    if (failure_) std::rethrow_exception(failure_);
    if (groups_written_ < groups_.size()) return std::nullopt;
  }
  return hash.finish();
}

}  // namespace varnick::fetch
