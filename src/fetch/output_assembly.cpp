#include "output_assembly.hpp"

#include <fcntl.h>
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

std::optional<delta::Sha256Digest> OutputAssembly::assemble(std::span<const LocalCopy> copies,
                                                            std::span<FileInput* const> seeds, unsigned threads,
                                                            DownloadedRanges& downloads,
                                                            std::atomic<std::uint64_t>& hashed) {
  // The file in pieces of at most kPieceBytes, in order: copies (seed set)
  // and the downloaded bytes between them (seed kDownloaded).
  constexpr std::uint32_t kDownloaded = 0xFFFFFFFFu;
  std::vector<LocalCopy> pieces;
  std::vector<std::size_t> copy_pieces;  // indexes of the copies in `pieces`
  const auto add = [&](std::uint64_t offset, std::uint64_t length, std::uint32_t seed, std::uint64_t seed_offset) {
    for (std::uint64_t done = 0; done < length; done += kPieceBytes) {
      if (seed != kDownloaded) copy_pieces.push_back(pieces.size());
      pieces.push_back(LocalCopy{offset + done, std::min(kPieceBytes, length - done), seed,
                                 seed == kDownloaded ? 0 : seed_offset + done});
    }
  };
  std::uint64_t at = 0;
  for (const LocalCopy& copy : copies) {
    if (copy.offset > at) add(at, copy.offset - at, kDownloaded, 0);
    add(copy.offset, copy.length, copy.seed, copy.seed_offset);
    at = copy.offset + copy.length;
  }
  if (at < size_) add(at, size_ - at, kDownloaded, 0);
  // Copied pieces in groups of consecutive ones that fit one buffer, each
  // group read by one copier and handed over at once: a piece to a buffer
  // cost a hand-over and a wake-up of this thread for each short copy. On
  // the pair of 33 MB tars the pass ended 40 ms after the last download
  // that way, 20 ms this way.
  struct Group {
    std::size_t first = 0, end = 0;  // indexes into copy_pieces
    std::uint64_t bytes = 0;
  };
  std::vector<Group> groups;
  std::vector<std::size_t> group_of(pieces.size());      // a copied piece's group
  std::vector<std::size_t> place_in_group(pieces.size());  // and where in its buffer
  for (std::size_t c = 0; c < copy_pieces.size(); ++c) {
    const std::uint64_t length = pieces[copy_pieces[c]].length;
    if (groups.empty() || groups.back().bytes + length > kPieceBytes) groups.push_back(Group{c, c, 0});
    group_of[copy_pieces[c]] = groups.size() - 1;
    place_in_group[copy_pieces[c]] = static_cast<std::size_t>(groups.back().bytes);
    groups.back().end = c + 1;
    groups.back().bytes += length;
  }

  // Copiers take the copies in ascending order: each reads a piece of a
  // seed into a buffer of its own, writes it to the temporary and hands the
  // buffer to this thread, which hashes the pieces in the file's order and
  // gives the buffers back. So each copied byte is read once and hashed from
  // where it was read, not read back from the temporary. A copier takes a
  // buffer before it takes a piece, so the earliest piece not yet hashed
  // always has one, and the bounded pool can never stall the pass; the pool
  // also keeps the copiers from running far ahead of the hash, which
  // matters because their writes and the downloads' take the same lock of
  // the file. Measured on 1 GiB with 100 scattered edits (1.7 MB to
  // download), from the end of the scan: when four copiers ran freely and
  // the hash read the temporary back, the downloads took 0.10-0.16 s and
  // the pass 0.75-0.90 s; now 0.02 s and 0.71 s, against 0.69 s for the
  // SHA-256 of 1 GiB alone.
  const unsigned copiers = static_cast<unsigned>(std::min<std::size_t>(std::max(threads, 1u), groups.size()));
  using Buffer = std::unique_ptr<std::uint8_t[]>;
  std::vector<Buffer> free_buffers;  // guarded by `lock`
  const std::size_t buffers = std::min<std::size_t>(copiers == 0 ? 0 : copiers + kPiecesAhead, groups.size());
  for (std::size_t i = 0; i < buffers; ++i) {
    free_buffers.emplace_back(new std::uint8_t[static_cast<std::size_t>(kPieceBytes)]);
  }
  std::vector<Buffer> filled(groups.size());  // a copied group's bytes, guarded by `lock`
  std::mutex lock;
  std::condition_variable progressed;  // a piece copied, or a failure
  std::condition_variable room;        // a buffer given back, or a failure
  std::exception_ptr failure;
  bool stop = false;  // guarded by `lock`
  std::size_t next_group = 0;  // guarded by `lock`
  const auto copy_work = [&] {
    try {
      for (;;) {
        Buffer buffer;
        std::size_t g = 0;
        {
          std::unique_lock<std::mutex> hold(lock);
          // The timeout only bounds how late a cancellation is seen.
          while (!stop && free_buffers.empty() && next_group < groups.size()) {
            room.wait_for(hold, std::chrono::milliseconds(50));
            delta::check_cancelled(cancel_);
          }
          if (stop || next_group == groups.size()) return;
          buffer = std::move(free_buffers.back());
          free_buffers.pop_back();
          g = next_group++;
        }
        for (std::size_t c = groups[g].first; c < groups[g].end; ++c) {
          const LocalCopy& piece = pieces[copy_pieces[c]];
          FileInput& seed = *seeds[piece.seed];
          std::uint8_t* const into = buffer.get() + place_in_group[copy_pieces[c]];
          for (std::uint64_t done = 0; done < piece.length;) {
            delta::check_cancelled(cancel_);
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(kBufferBytes, piece.length - done));
            std::uint8_t* const bytes = into + done;
            const std::size_t got = seed.read_shared(bytes, want, piece.seed_offset + done);
            if (got != want) throw delta::FileProblem("cannot read ", seed.name(), ": it changed while it was read");
            // Zeros stay a hole of the temporary, which reads as zeros: a
            // sparse disk image stays sparse and costs no writes.
            if (!all_zero({bytes, got})) place(piece.offset + done, {bytes, got});
            done += got;
          }
        }
#ifdef SYNC_FILE_RANGE_WRITE
        // Starts writing the group to the disk now, while the hash goes on,
        // so that the fsync before the rename finds little left to write:
        // one call for the group's span, not one for each short copy in it
        // (a disk request each, contending for the file's lock with the
        // writes). Here and not behind the hash: 126 calls there, one for
        // each 8 MiB of 1 GiB, held the hash up 0.12 s in all.
        const LocalCopy& first = pieces[copy_pieces[groups[g].first]];
        const LocalCopy& last = pieces[copy_pieces[groups[g].end - 1]];
        ::sync_file_range(out_.descriptor(), static_cast<off_t>(first.offset),
                          static_cast<off_t>(last.offset + last.length - first.offset), SYNC_FILE_RANGE_WRITE);
#endif
        copied_bytes_.fetch_add(groups[g].bytes, std::memory_order_release);
        {
          const std::lock_guard<std::mutex> hold(lock);
          filled[g] = std::move(buffer);
        }
        progressed.notify_all();
      }
    } catch (...) {
      {
        const std::lock_guard<std::mutex> hold(lock);
        if (!failure) failure = std::current_exception();
        stop = true;
      }
      progressed.notify_all();
      room.notify_all();
    }
  };
  std::vector<std::thread> pool;
  struct JoinPool {
    std::vector<std::thread>& pool;
    std::mutex& lock;
    bool& stop;
    std::condition_variable& room;
    ~JoinPool() {
      {
        const std::lock_guard<std::mutex> hold(lock);
        stop = true;
      }
      room.notify_all();
      for (std::thread& thread : pool) thread.join();
    }
  } join_pool{pool, lock, stop, room};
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
  delta::Sha256 hash;
  Buffer group_bytes;  // of the group being hashed
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const LocalCopy& piece = pieces[i];
    if (piece.seed != kDownloaded) {
      const std::size_t g = group_of[i];
      if (!group_bytes) {
        std::unique_lock<std::mutex> hold(lock);
        // Woken by each copied group; the timeout only bounds how late a
        // cancellation is seen.
        while (!filled[g] && !stop) {
          progressed.wait_for(hold, std::chrono::milliseconds(50));
          delta::check_cancelled(cancel_);
        }
        if (failure) std::rethrow_exception(failure);
        if (!filled[g]) return std::nullopt;
        group_bytes = std::move(filled[g]);
      }
      delta::check_cancelled(cancel_);
      if (downloads.abandoned()) return std::nullopt;
      hash.update(group_bytes.get() + place_in_group[i], static_cast<std::size_t>(piece.length));
      if (copy_pieces[groups[g].end - 1] == i) {
        {
          const std::lock_guard<std::mutex> hold(lock);
          free_buffers.push_back(std::move(group_bytes));
        }
        group_bytes.reset();
        room.notify_one();
      }
      hashed.store(piece.offset + piece.length, std::memory_order_relaxed);
      continue;
    }
    std::optional<bool> there;
    while (!(there = downloads.wait_for(piece.offset, piece.offset + piece.length, std::chrono::milliseconds(50)))) {
      delta::check_cancelled(cancel_);
    }
    if (!*there) return std::nullopt;
    for (std::uint64_t done = 0; done < piece.length;) {
      delta::check_cancelled(cancel_);
      if (downloads.abandoned()) return std::nullopt;
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBufferBytes, piece.length - done));
      for (std::size_t got = 0; got < want;) {
        const ssize_t n =
            ::pread(readback.get(), downloaded.get() + got, want - got, static_cast<off_t>(piece.offset + done + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw delta::system_problem("cannot read", out_.temporary_path(), n < 0 ? errno : EIO);
        got += static_cast<std::size_t>(n);
      }
      hash.update(downloaded.get(), want);
      done += want;
      hashed.store(piece.offset + done, std::memory_order_relaxed);
    }
  }
  return hash.finish();
}

}  // namespace varnick::fetch
