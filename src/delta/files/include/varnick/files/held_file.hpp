// A file read whole into memory on a thread of its own, and read by the
// comparison as it arrives: the delta of a small pair reads each input once
// and its matching reads memory, not the file a few KiB at a time (a
// 7.4 MB library's delta read its target 5 times over, in 7,600 system
// calls). Its SHA-256 is taken as it arrives, off the comparison's path.
// Reading both files first and then comparing them took 17 ms of a 7.4 MB
// pair's 110 before the comparison began: reading costs this machine's
// memory as much as comparing does.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "varnick/format/sha256.hpp"
#include "varnick/input.hpp"

namespace varnick::delta {

class HeldFile final : public Input {
 public:
  // Starts reading the size_hint() bytes of `file`, which must be open and
  // outlive this, and is read by nothing else until bytes() returns (on a
  // thread of its own; without one, before this returns). Throws
  // std::bad_alloc and what Sha256 throws.
  explicit HeldFile(FileInput& file);
  ~HeldFile() override;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  std::uint64_t size_hint() const noexcept override { return size_; }
  // Wait for the bytes asked for; fewer than asked at the end of what the
  // file held, or where its read failed (read_failed() is then set).
  std::size_t read_at(void* buffer, std::size_t length, std::uint64_t offset) noexcept override;
  std::size_t read_shared(void* buffer, std::size_t length, std::uint64_t offset) const noexcept override;
  bool shares_reads() const noexcept override { return true; }
  bool reads_in_parallel() const noexcept override { return true; }

  // Once the whole file has arrived: its bytes (fewer than size_hint()
  // where it shrank) and their SHA-256. Throws EngineError when its read
  // failed.
  std::span<const std::uint8_t> bytes();
  Sha256Digest sha256();

 private:
  void fill() noexcept;
  // How many bytes from the start have arrived once `end` have or all
  // there will be; sets `failed` when the read failed.
  std::size_t wait_for(std::uint64_t end, bool& failed) const noexcept;
  void wait_whole();

  FileInput& file_;
  std::size_t size_;
  std::unique_ptr<std::uint8_t[]> bytes_;
  Sha256 hash_;
  Sha256Digest digest_{};
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::atomic<std::size_t> filled_{0};
  bool done_ = false;  // under mutex_
  int error_ = 0;      // under mutex_, once done_
  std::thread filler_;
};

}  // namespace varnick::delta
