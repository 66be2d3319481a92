// A SHA-256 computed on a thread of its own: update() copies the bytes into
// a queue (or update_borrowed() queues the caller's own) and returns, so that
// hashing a large input overlaps with whatever the caller does next (the
// engine indexing or scanning it, or signing its blocks). At most a few MiB
// wait in the queue; update() blocks while it is full. Where no thread or
// buffer can be had, the bytes are hashed on the caller's thread instead, in
// the same order: the digest is always that of all bytes given.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "varnick/format/sha256.hpp"

namespace varnick::delta {

// From this length of input on, hashing on a thread of its own pays where
// update() copies the bytes into the queue, which then holds up to 16 MiB.
inline constexpr std::uint64_t kHashOnAThreadFrom = 8 << 20;
// Patching lends the thread its own buffers of a MiB (update_borrowed), so
// the thread costs only its start, about 0.1 ms, against 0.7 ms for hashing
// a MiB (SHA-NI, 1.4 GB/s): patching a 7.1 MiB library took 36.9 ms with
// both SHA-256 on the patching thread and 33.3 ms with them beside it.
inline constexpr std::uint64_t kPatchHashOnAThreadFrom = 1 << 20;

class BackgroundSha256 {
 public:
  // With `use_thread` false, every update is hashed on the caller's thread
  // (for short inputs, where a thread would cost more than it saves).
  explicit BackgroundSha256(bool use_thread = true) : no_worker_(!use_thread) {}
  ~BackgroundSha256();
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;

  // Throws only what Sha256 throws when hashing on the caller's thread.
  void update(std::span<const std::uint8_t> bytes);
  // As update(), without a copy: the caller leaves the bytes as they are
  // until the next update_borrowed() or drain() returns, which first waits
  // for them to be hashed.
  void update_borrowed(std::span<const std::uint8_t> bytes);
  // Waits until the worker has hashed everything given.
  void drain() noexcept;
  // Waits for the queue to empty; call once, after the last update().
  Sha256Digest finish();

 private:
  using Piece = std::vector<std::uint8_t>;
  // Bytes to hash: a copy of them, or borrowed ones (`piece` empty).
  struct Queued {
    std::unique_ptr<Piece> piece;
    std::span<const std::uint8_t> bytes;
  };

  bool start_worker() noexcept;
  void work() noexcept;
  std::unique_ptr<Piece> spare_piece() noexcept;

  Sha256 hash_;  // touched by the worker while it runs, else by the caller
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Queued> queue_;
  std::vector<std::unique_ptr<Piece>> spares_;
  std::size_t queued_bytes_ = 0;
  bool busy_ = false;      // the worker is hashing a piece it took
  bool stopping_ = false;
  bool failed_ = false;    // the worker's update failed: finish() throws
  bool no_worker_ = false; // a thread could not be started: hash inline
  std::optional<std::thread> worker_;
};

}  // namespace varnick::delta
