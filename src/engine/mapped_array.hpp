// A zero-filled array in its own anonymous memory mapping. The index's
// tables are large and probed at random: their own mapping lets them ask for
// transparent huge pages (one TLB entry per 2 MiB instead of per 4 KiB) and
// grow in place, and pages never touched cost no memory.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace varnick {

template <typename T>
class MappedArray {
  static_assert(std::is_trivially_copyable_v<T>, "elements are created as zero bytes");

 public:
  MappedArray() noexcept = default;
  // Throws std::bad_alloc when the mapping cannot be made.
  explicit MappedArray(std::size_t count) { resize(count); }
  ~MappedArray() { release(); }
  MappedArray(MappedArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), count_(std::exchange(other.count_, 0)),
        mapped_(std::exchange(other.mapped_, 0)) {}
  MappedArray& operator=(MappedArray&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      count_ = std::exchange(other.count_, 0);
      mapped_ = std::exchange(other.mapped_, 0);
    }
    return *this;
  }

  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }
  std::size_t size() const noexcept { return count_; }
  std::size_t mapped_bytes() const noexcept { return mapped_; }

  // Faults in the pages of elements [first, last) now, on this thread; the
  // contents stay as they are. For regions about to be filled at random,
  // prefaulted on several threads at once, so that the kernel zeroes their
  // pages in parallel.
  void prefault(std::size_t first, std::size_t last) noexcept {
    auto* const begin = reinterpret_cast<volatile unsigned char*>(data_ + first);
    const std::size_t bytes = (last - first) * sizeof(T);
    for (std::size_t at = 0; at < bytes; at += kPage) begin[at] = begin[at];
  }

  // Grows to `count` elements, keeping the contents; new elements are zero.
  // Throws std::bad_alloc.
  void resize(std::size_t count) {
    if (count <= count_) return;
    if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = round_up(count * sizeof(T));
    if (bytes > mapped_) {
      void* memory = mapped_ == 0 ? ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                  : ::mremap(data_, mapped_, bytes, MREMAP_MAYMOVE);
      if (memory == MAP_FAILED) throw std::bad_alloc();
      if (bytes >= kHugePage) ::madvise(memory, bytes, MADV_HUGEPAGE);  // a hint; refusal is harmless
      data_ = static_cast<T*>(memory);
      mapped_ = bytes;
    }
    count_ = count;
  }

 private:
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;
  static constexpr std::size_t kPage = 4096;
  static std::size_t round_up(std::size_t bytes) noexcept {
    const std::size_t unit = bytes >= kHugePage ? kHugePage : kPage;
    return bytes == 0 ? unit : (bytes + unit - 1) / unit * unit;
  }
  void release() noexcept {
    if (data_ != nullptr) ::munmap(data_, mapped_);
    data_ = nullptr;
    count_ = mapped_ = 0;
  }

  T* data_ = nullptr;
  std::size_t count_ = 0;
  std::size_t mapped_ = 0;
};

// A run of elements inside a larger MappedArray, shared out in slices so
// that many small tables sit in one mapping (and on its huge pages); one
// that outgrows its slice moves to a mapping of its own.
template <typename T>
class MappedSlice {
 public:
  MappedSlice() noexcept = default;
  MappedSlice(T* data, std::size_t count) noexcept : data_(data), count_(count) {}

  T& operator[](std::size_t i) noexcept { return data_[i]; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }
  std::size_t size() const noexcept { return count_; }
  // Bytes mapped for this slice alone once it has moved out; 0 before.
  std::size_t own_bytes() const noexcept { return own_.mapped_bytes(); }

  // Grows to `count` elements, keeping the contents. Throws std::bad_alloc.
  void resize(std::size_t count) {
    if (count <= count_) return;
    if (own_.data() != data_ || own_.size() == 0) {
      MappedArray<T> moved(count);
      if (count_ != 0) std::memcpy(moved.data(), data_, count_ * sizeof(T));
      own_ = std::move(moved);
    } else {
      own_.resize(count);
    }
    data_ = own_.data();
    count_ = count;
  }
  // Starts afresh with `count` zero elements of its own.
  void reset(std::size_t count) {
    own_ = MappedArray<T>(count);
    data_ = own_.data();
    count_ = count;
  }
  void prefault() noexcept {
    auto* const begin = reinterpret_cast<volatile unsigned char*>(data_);
    for (std::size_t at = 0; at < count_ * sizeof(T); at += 4096) begin[at] = begin[at];
  }

 private:
  T* data_ = nullptr;
  std::size_t count_ = 0;
  MappedArray<T> own_;
};

}  // namespace varnick
