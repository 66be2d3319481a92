// An input read through a few small cached windows, for the delta's
// writer: the planner, the matcher and the batches each read short pieces
// of both inputs beside every gap of new bytes, a system call each. On a
// 64 MB pair of source tarballs the writer's thread made 200,000 reads; the
// windows are small because many of those pieces lie anywhere in the first
// megabytes of the source (a tar header's fields point at their first
// occurrence): 256 KiB windows read 20 GB there, 16 KiB ones took the
// delta's system time from 2.2 s to 1.1 s.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "varnick/input.hpp"

namespace varnick::delta {

class CachedInput final : public Input {
 public:
  // Windows of this many bytes; pieces longer than a quarter of one are
  // read as they are asked (the planner's 64 KiB comparisons, a batch's
  // megabytes).
  static constexpr std::size_t kWindowBytes = 16 << 10;
  // Two readers walk each input at two places (a gap's start and its end,
  // a copy's source and the source beside the copy before it), and a
  // third now and then: four windows, the least recently used refilled.
  static constexpr std::size_t kWindows = 4;

  // `inner` must be open and outlive this; one thread reads it at a time.
  explicit CachedInput(Input& inner) : inner_(inner) { name_ = inner.name(); }

  std::uint64_t size_hint() const noexcept override { return inner_.size_hint(); }

  std::size_t read_at(void* buffer, std::size_t length, std::uint64_t offset) noexcept override {
    if (length > kWindowBytes / 4) return pass_on(buffer, length, offset);
    ++clock_;
    Window* chosen = nullptr;
    for (Window& window : windows_) {
      if (window.used != 0 && offset >= window.begin && offset - window.begin + length <= window.filled) {
        chosen = &window;
        break;
      }
    }
    if (chosen == nullptr) {
      chosen = &*std::min_element(windows_.begin(), windows_.end(),
                                  [](const Window& a, const Window& b) { return a.used < b.used; });
      try {
        chosen->bytes.resize(kWindowBytes);
      } catch (...) {
        return pass_on(buffer, length, offset);  // no room: read as asked
      }
      // A little before the piece too: the readers also step backwards.
      const std::uint64_t begin = offset - std::min<std::uint64_t>(offset, kWindowBytes / 8);
      chosen->begin = begin;
      chosen->filled = pass_on(chosen->bytes.data(), kWindowBytes, begin);
      if (offset - begin >= chosen->filled) {
        chosen->used = 0;  // nothing there: at the end, or the read failed
        return 0;
      }
    }
    chosen->used = clock_;
    const auto from = static_cast<std::size_t>(offset - chosen->begin);
    const std::size_t delivered = std::min(length, chosen->filled - from);
    std::memcpy(buffer, chosen->bytes.data() + from, delivered);
    return delivered;
  }

 private:
  struct Window {
    std::uint64_t begin = 0;
    std::size_t filled = 0;
    std::uint64_t used = 0;  // 0: empty
    std::vector<std::uint8_t> bytes;
  };

  std::size_t pass_on(void* buffer, std::size_t length, std::uint64_t offset) noexcept {
    const std::size_t delivered = inner_.read_at(buffer, length, offset);
    if (inner_.read_failed()) {
      try {
        set_read_failure(inner_.read_error().error_number);
      } catch (...) {  // the error's name took memory there was not
        set_read_failure(-1);
      }
    }
    return delivered;
  }

  Input& inner_;
  std::array<Window, kWindows> windows_;
  std::uint64_t clock_ = 0;
};

}  // namespace varnick::delta
