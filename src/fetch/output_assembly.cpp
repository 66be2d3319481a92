#include "output_assembly.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "delta_errors.hpp"
#include "descriptor_stream.hpp"

namespace varnick::fetch {

namespace {

// Copies and reads go through a buffer of this size: large enough that the
// calls cost nothing beside the bytes, small enough for a few threads.
constexpr std::size_t kBufferBytes = std::size_t{1} << 20;
constexpr std::uint64_t kPieceBytes = std::uint64_t{8} << 20;

}  // namespace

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

void OutputAssembly::copy(std::span<const LocalCopy> copies, std::span<FileInput* const> seeds, unsigned threads,
                          const std::atomic<bool>& abandon) {
  // Pieces of at most kPieceBytes, so that threads share a long copy too.
  std::vector<LocalCopy> pieces;
  for (const LocalCopy& copy : copies) {
    for (std::uint64_t done = 0; done < copy.length; done += kPieceBytes) {
      pieces.push_back(LocalCopy{copy.offset + done, std::min(kPieceBytes, copy.length - done), copy.seed,
                                 copy.seed_offset + done});
    }
  }
  std::atomic<std::size_t> next_copy{0};
  std::mutex failure_lock;
  std::exception_ptr failure;
  std::atomic<bool> stop{false};
  const auto work = [&] {
    std::unique_ptr<std::uint8_t[]> buffer;
    try {
      buffer.reset(new std::uint8_t[kBufferBytes]);
      for (std::size_t i; !stop.load(std::memory_order_relaxed) && (i = next_copy++) < pieces.size();) {
        const LocalCopy& piece = pieces[i];
        FileInput& seed = *seeds[piece.seed];
        for (std::uint64_t done = 0; done < piece.length;) {
          delta::check_cancelled(cancel_);
          if (abandon.load(std::memory_order_relaxed)) return;
          const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBufferBytes, piece.length - done));
          const std::size_t got = seed.read_shared(buffer.get(), want, piece.seed_offset + done);
          if (got != want) {
            throw delta::FileProblem("cannot read ", seed.name(), ": it changed while it was read");
          }
          place(piece.offset + done, {buffer.get(), got});
          done += got;
        }
      }
    } catch (...) {
      const std::lock_guard<std::mutex> hold(failure_lock);
      if (!failure) failure = std::current_exception();
      stop = true;
    }
  };
  const unsigned helpers = static_cast<unsigned>(std::min<std::size_t>(std::max(threads, 1u) - 1, pieces.size()));
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < helpers; ++i) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads; the caller's own still does the work
    }
  }
  work();
  for (std::thread& thread : pool) thread.join();
  if (failure) std::rethrow_exception(failure);
}

delta::Sha256Digest OutputAssembly::digest(void (*progress)(void*, std::uint64_t), void* context) {
  const delta::UniqueDescriptor fd(::open(out_.temporary_path().c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw delta::system_problem("cannot read", out_.temporary_path(), errno);
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[4 * kBufferBytes]);
  delta::Sha256 hash;
  for (std::uint64_t done = 0; done < size_;) {
    delta::check_cancelled(cancel_);
    const ssize_t n = ::pread(fd.get(), buffer.get(), 4 * kBufferBytes, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw delta::system_problem("cannot read", out_.temporary_path(), n < 0 ? errno : EIO);
    hash.update(buffer.get(), static_cast<std::size_t>(n));
    done += static_cast<std::uint64_t>(n);
    if (progress != nullptr) progress(context, done);
  }
  return hash.finish();
}

}  // namespace varnick::fetch
