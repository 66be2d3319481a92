#include "varnick/format/background_sha256.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace varnick::delta {

namespace {

constexpr std::size_t kPieceBytes = 4 << 20;
constexpr std::size_t kMaxQueuedBytes = 4 * kPieceBytes;

}  // namespace

BackgroundSha256::~BackgroundSha256() {
  if (!worker_) return;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  worker_->join();
}

bool BackgroundSha256::start_worker() noexcept {
  if (worker_) return true;
  if (no_worker_) return false;
  // The worker takes no signals: they stay with the command's own thread,
  // whose waiting calls they must interrupt.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  try {
    worker_.emplace([this] { work(); });
  } catch (...) {
    no_worker_ = true;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return worker_.has_value();
}

std::unique_ptr<BackgroundSha256::Piece> BackgroundSha256::spare_piece() noexcept {
  if (!spares_.empty()) {
    auto piece = std::move(spares_.back());
    spares_.pop_back();
    return piece;
  }
  try {
    auto piece = std::make_unique<Piece>();
    piece->reserve(kPieceBytes);
    return piece;
  } catch (...) {
    return nullptr;
  }
}

void BackgroundSha256::update(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::size_t length = std::min(bytes.size(), kPieceBytes);
    std::unique_ptr<Piece> piece;
    if (start_worker()) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return queued_bytes_ < kMaxQueuedBytes; });
      piece = spare_piece();
    }
    if (!piece) {
      // No thread or no memory: hash here, after what is queued.
      drain();
      hash_.update(bytes.data(), length);
    } else {
      piece->assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
      {
        const std::lock_guard lock(mutex_);
        queued_bytes_ += length;
        const std::span<const std::uint8_t> copy(piece->data(), piece->size());
        queue_.push_back(Queued{std::move(piece), copy});
      }
      changed_.notify_all();
    }
    bytes = bytes.subspan(length);
  }
}

void BackgroundSha256::update_borrowed(std::span<const std::uint8_t> bytes) {
  drain();
  if (bytes.empty()) return;
  if (!start_worker()) {
    hash_.update(bytes.data(), bytes.size());
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    queue_.push_back(Queued{nullptr, bytes});
  }
  changed_.notify_all();
}

void BackgroundSha256::work() noexcept {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, all hashed
    Queued next = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    try {
      hash_.update(next.bytes.data(), next.bytes.size());
    } catch (...) {
      failed_ = true;
    }
    lock.lock();
    busy_ = false;
    if (next.piece) {
      queued_bytes_ -= next.piece->size();
      try {
        spares_.push_back(std::move(next.piece));
      } catch (...) {
      }
    }
    changed_.notify_all();
  }
}

void BackgroundSha256::drain() noexcept {
  if (!worker_) return;
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

Sha256Digest BackgroundSha256::finish() {
  drain();
  if (failed_) throw std::runtime_error("SHA-256 update failed");
  return hash_.finish();
}

}  // namespace varnick::delta
