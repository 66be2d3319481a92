#include "varnick/files/held_file.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "varnick/format/delta_errors.hpp"

namespace varnick::delta {

namespace {
// The file arrives in pieces of this many bytes: each wakes the readers
// waiting for it, and is hashed while it is in the processor's caches.
constexpr std::size_t kPiece = 1 << 20;
}  // namespace

HeldFile::HeldFile(FileInput& file) : file_(file), size_(static_cast<std::size_t>(file.size_hint())) {
  name_ = file.name();
  // Not cleared first: the read fills what is read.
  bytes_.reset(new std::uint8_t[std::max<std::size_t>(size_, 1)]);
  // Without a thread to be had, the file is read here, whole.
  try {
    filler_ = std::thread([this] { fill(); });
  } catch (const std::system_error&) {
    fill();
  }
}

HeldFile::~HeldFile() {
  if (filler_.joinable()) filler_.join();
}

void HeldFile::fill() noexcept {
  std::size_t at = 0;
  int error = 0;
  while (at < size_) {
    const std::size_t length = std::min(kPiece, size_ - at);
    const std::size_t n = file_.read_at(bytes_.get() + at, length, at);
    if (file_.read_failed()) {
      error = file_.read_error().error_number;
      break;
    }
    try {
      hash_.update(bytes_.get() + at, n);
    } catch (...) {  // OpenSSL's update fails only on a context never set up
      error = -1;
      break;
    }
    at += n;
    {
      const std::lock_guard lock(mutex_);
      filled_.store(at, std::memory_order_release);
    }
    arrived_.notify_all();
    if (n < length) break;  // it shrank
  }
  if (error == 0) {
    try {
      digest_ = hash_.finish();
    } catch (...) {
      error = -1;
    }
  }
  {
    const std::lock_guard lock(mutex_);
    done_ = true;
    error_ = error;
  }
  arrived_.notify_all();
}

std::size_t HeldFile::wait_for(std::uint64_t end, bool& failed) const noexcept {
  const std::size_t now = filled_.load(std::memory_order_acquire);
  if (now >= end) return now;
  std::unique_lock lock(mutex_);
  arrived_.wait(lock, [&] { return done_ || filled_.load(std::memory_order_relaxed) >= end; });
  failed = done_ && error_ != 0;
  return filled_.load(std::memory_order_relaxed);
}

std::size_t HeldFile::read_shared(void* buffer, std::size_t length, std::uint64_t offset) const noexcept {
  if (offset >= size_ || length == 0) return 0;
  bool failed = false;
  const std::size_t filled = wait_for(std::min<std::uint64_t>(offset + length, size_), failed);
  if (offset >= filled) return 0;
  const std::size_t n = std::min<std::size_t>(length, filled - static_cast<std::size_t>(offset));
  std::memcpy(buffer, bytes_.get() + offset, n);
  return n;
}

std::size_t HeldFile::read_at(void* buffer, std::size_t length, std::uint64_t offset) noexcept {
  const std::size_t n = read_shared(buffer, length, offset);
  if (n < length) {
    const std::lock_guard lock(mutex_);
    if (done_ && error_ != 0) set_read_failure(error_);
  }
  return n;
}

void HeldFile::wait_whole() {
  if (filler_.joinable()) filler_.join();
  if (error_ != 0) {
    set_read_failure(error_);
    throw EngineError(read_error());
  }
}

std::span<const std::uint8_t> HeldFile::bytes() {
  wait_whole();
  return {bytes_.get(), filled_.load()};
}

Sha256Digest HeldFile::sha256() {
  wait_whole();
  return digest_;
}

}  // namespace varnick::delta
