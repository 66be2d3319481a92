// An input read through a cache of its pages, for the delta's writer: the
// planner, the matcher and the batches each read short pieces of both
// inputs beside every gap of new bytes, a system call each. On a 64 MB pair
// of source tarballs many of those pieces lie anywhere in the source (a tar
// header's fields point at their first occurrence): 256 KiB windows read
// 20 GB there, and four 16 KiB windows left the writer's thread 166,000
// reads of 2.7 GB. 512 pages of 4 KiB, kept by the least recently used in
// sets of four, leave 89,000 of 0.68 GB (the seeds' own reads included),
// and the delta took 0.58 s instead of 0.75. Twice the pages gained no
// time and took 8 MiB more on a 32 MB database, whose bound is twice the
// source plus 64 MiB.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "varnick/input.hpp"

namespace varnick::delta {

// Whether reading `input` through a cache pays: not where its bytes are all
// in memory already, which a cache would only copy once more.
inline bool worth_caching(const Input& input) noexcept {
  return dynamic_cast<const MemoryInput*>(&input) == nullptr;
}

class CachedInput final : public Input {
 public:
  static constexpr std::size_t kPageBytes = 4 << 10;
  // Pieces longer than this are read as they are asked (the planner's
  // 64 KiB comparisons, a batch's megabytes).
  static constexpr std::size_t kWindowBytes = 16 << 10;
  // A page read right after the page before it brings this many in one
  // read: the target's new bytes are read in their order.
  static constexpr std::size_t kPagesAhead = 4;
  static constexpr std::size_t kSets = 128;
  static constexpr std::size_t kWays = 4;

  // `inner` must be open and outlive this; one thread reads it at a time.
  // The pages are taken as they are first read: 2 MiB at most.
  explicit CachedInput(Input& inner) : inner_(inner) { name_ = inner.name(); }

  std::uint64_t size_hint() const noexcept override { return inner_.size_hint(); }

  std::size_t read_at(void* buffer, std::size_t length, std::uint64_t offset) noexcept override {
    if (length > kWindowBytes) return pass_on(buffer, length, offset);
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::size_t delivered = 0;
    while (delivered < length) {
      const std::uint64_t at = offset + delivered;
      const Page* page = page_holding(at / kPageBytes);
      if (page == nullptr) return delivered + pass_on(out + delivered, length - delivered, at);
      const auto from = static_cast<std::size_t>(at % kPageBytes);
      if (from >= page->filled) break;  // at the end, or the read failed
      const std::size_t n = std::min(length - delivered, page->filled - from);
      std::memcpy(out + delivered, page->bytes.get() + from, n);
      delivered += n;
      if (page->filled < kPageBytes) break;
    }
    return delivered;
  }

 private:
  struct Page {
    std::uint64_t number = 0;
    std::size_t filled = 0;
    std::uint64_t used = 0;  // 0: empty
    std::unique_ptr<std::uint8_t[]> bytes;
  };
  using Set = std::array<Page, kWays>;

  static std::size_t set_of(std::uint64_t number) noexcept {
    return static_cast<std::size_t>((number * 0x9E3779B97F4A7C15u) >> 56) % kSets;
  }

  Page* find(std::uint64_t number) noexcept {
    for (Page& page : sets_[set_of(number)]) {
      if (page.used != 0 && page.number == number) return &page;
    }
    return nullptr;
  }

  // A page's slot to fill: an empty one of its set, else the least recently
  // used; null where there is no memory for it.
  Page* slot_for(std::uint64_t number) noexcept {
    Set& set = sets_[set_of(number)];
    Page& page = *std::min_element(set.begin(), set.end(), [](const Page& a, const Page& b) { return a.used < b.used; });
    if (!page.bytes) {
      page.bytes.reset(new (std::nothrow) std::uint8_t[kPageBytes]);
      if (!page.bytes) return nullptr;
    }
    page.used = 0;
    return &page;
  }

  // The page, read in if it is not here; null where it cannot be kept.
  const Page* page_holding(std::uint64_t number) noexcept {
    ++clock_;
    if (Page* page = find(number)) {
      page->used = clock_;
      return page;
    }
    const std::size_t count = number > 0 && find(number - 1) != nullptr ? kPagesAhead : 1;
    if (!staging_) {
      staging_.reset(new (std::nothrow) std::uint8_t[kPagesAhead * kPageBytes]);
      if (!staging_) return nullptr;
    }
    const std::size_t read = pass_on(staging_.get(), count * kPageBytes, number * kPageBytes);
    // After a failed read nothing is kept: a page cut short by the error
    // would read as the input's end.
    const bool keep = !inner_.read_failed();
    // The page asked for last, so that the pages read ahead of it, should
    // they share its set, cannot take its slot.
    Page* asked = nullptr;
    for (std::size_t k = count; k-- > 0;) {
      if (k > 0 && (!keep || read <= k * kPageBytes || find(number + k) != nullptr)) continue;
      Page* page = slot_for(number + k);
      if (page == nullptr) continue;
      page->number = number + k;
      page->filled = std::min(kPageBytes, read - std::min(read, k * kPageBytes));
      std::memcpy(page->bytes.get(), staging_.get() + k * kPageBytes, page->filled);
      page->used = keep ? clock_ : 0;
      if (k == 0) asked = page;
    }
    return asked;
  }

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
  std::unique_ptr<Set[]> sets_{new Set[kSets]};
  std::unique_ptr<std::uint8_t[]> staging_;
  std::uint64_t clock_ = 0;
};

}  // namespace varnick::delta
