// What the engine reads: an input opened once, by the caller, and read by
// every stage of a comparison through the same object, so that no stage opens
// a path again (a named pipe would block on the second open, a file replaced
// meanwhile would give records for two different files).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "varnick/error.hpp"

namespace varnick {

class Input {
 public:
  Input() = default;
  virtual ~Input() = default;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  // The input's name in messages: its path, or what the caller chose.
  const std::string& name() const noexcept { return name_; }

  // False when the input could not be opened or is not something to read:
  // a comparison then treats a source as empty and refuses a target.
  bool is_open() const noexcept { return !open_failure_; }
  // Why it is not open: the kind, the system's error number and the name.
  Error open_error() const { return Error{open_failure_.value_or(ErrorKind::cannot_open), open_errno_, name_}; }

  // The length when it was opened; 0 when not known (a /proc file, a pipe).
  // Only a hint: a file may change while it is read.
  virtual std::uint64_t size_hint() const noexcept = 0;

  // Reads up to `length` bytes at `offset`, retrying short reads and
  // interrupted calls. Returns the count delivered: fewer than asked for only
  // at the end of the input or on a read error, which sets read_failed().
  virtual std::size_t read_at(void* buffer, std::size_t length, std::uint64_t offset) noexcept = 0;

  // Set once any read has failed with an error (not merely reached the end).
  bool read_failed() const noexcept { return read_errno_ != 0; }

  // A positioned read that several threads may make at once, which changes
  // nothing of the input's state: the engine's way to look at bytes it has
  // read before. Returns the count delivered; fewer than asked for at the
  // end, on an error, or always 0 where an input does not offer it (the
  // engine then does without).
  virtual std::size_t read_shared(void* buffer, std::size_t length, std::uint64_t offset) const noexcept {
    static_cast<void>(buffer);
    static_cast<void>(length);
    static_cast<void>(offset);
    return 0;
  }
  virtual bool shares_reads() const noexcept { return false; }
  // Whether a stage may make its front-to-back pass with read_shared, in
  // pieces on several threads: true where read_at keeps no state that
  // matters, false for an input that must see its bytes in order (one that
  // hashes them as they go by).
  virtual bool reads_in_parallel() const noexcept { return false; }
  Error read_error() const { return Error{ErrorKind::cannot_read, read_errno_, name_}; }

  // This object's own number for the process's life: what a cache of an
  // input's bytes is keyed by, where a later input could have its address.
  std::uint64_t serial() const noexcept { return serial_; }

 protected:
  void set_open_failure(ErrorKind kind, int error_number) noexcept {
    open_failure_ = kind;
    open_errno_ = error_number;
  }
  // Kept as a number, so that a failing read allocates nothing.
  void set_read_failure(int error_number) noexcept { read_errno_ = error_number != 0 ? error_number : -1; }

  std::string name_;

 private:
  static inline std::atomic<std::uint64_t> next_serial_{1};

  std::optional<ErrorKind> open_failure_;
  int open_errno_ = 0;
  int read_errno_ = 0;
  std::uint64_t serial_ = next_serial_.fetch_add(1, std::memory_order_relaxed);
};

// A file opened read-only by path, once; closed when destroyed.
class FileInput final : public Input {
 public:
  // Opens `path`. Throws nothing but std::bad_alloc (for the name): a failed
  // open, or a directory, leaves is_open() false with the system's reason.
  explicit FileInput(std::string path);
  ~FileInput() override;

  std::uint64_t size_hint() const noexcept override { return size_hint_; }
  std::size_t read_at(void* buffer, std::size_t length, std::uint64_t offset) noexcept override;
  std::size_t read_shared(void* buffer, std::size_t length, std::uint64_t offset) const noexcept override;
  bool shares_reads() const noexcept override { return is_open(); }
  // Not a file whose size reads 0 (those of /proc): a read at an offset
  // there makes the kernel generate the file again from its start, so that
  // pieces read at once took 8-21 s for a 5 MB /proc/kallsyms on 15
  // threads, against 0.2 s read front to back.
  bool reads_in_parallel() const noexcept override { return is_open() && size_hint_ != 0; }

  // The open descriptor, -1 when the open failed.
  int descriptor() const noexcept { return fd_; }

  // What identifies the file and its last change; two equal stamps taken
  // before and after a run mean the file did not change in between, as far
  // as the file system's clock can tell.
  struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };
  // The stamp now; nothing when the file is not open or fstat fails.
  std::optional<Stamp> stamp() const noexcept;

 private:
  int fd_ = -1;
  std::uint64_t size_hint_ = 0;
  // Where a plain read() continues: reads at that offset go through read(),
  // which also works where pread() does not (a pipe, some /proc files).
  std::uint64_t position_ = 0;
};

// Bytes in memory, for tests and fuzzers. The bytes must outlive the input.
class MemoryInput final : public Input {
 public:
  explicit MemoryInput(std::span<const std::uint8_t> bytes, std::string name = "<memory>");
  MemoryInput(const void* data, std::size_t length, std::string name = "<memory>")
      : MemoryInput(std::span(static_cast<const std::uint8_t*>(data), length), std::move(name)) {}

  std::uint64_t size_hint() const noexcept override { return length_known_ ? bytes_.size() : 0; }
  std::size_t read_at(void* buffer, std::size_t length, std::uint64_t offset) noexcept override;
  std::size_t read_shared(void* buffer, std::size_t length, std::uint64_t offset) const noexcept override;
  bool shares_reads() const noexcept override { return is_open(); }
  bool reads_in_parallel() const noexcept override { return is_open(); }

  // Test hooks: act as an input whose length is not known up front, as one
  // whose open failed, or as one whose reads fail once they reach `offset`.
  void hide_length() noexcept { length_known_ = false; }
  void fail_open(int error_number) noexcept { set_open_failure(ErrorKind::cannot_open, error_number); }
  void fail_reads_from(std::uint64_t offset, int error_number) noexcept;

 private:
  std::span<const std::uint8_t> bytes_;
  bool length_known_ = true;
  std::uint64_t failing_offset_ = UINT64_MAX;
  int failing_errno_ = 0;
};

}  // namespace varnick
