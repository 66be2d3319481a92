// What the writing commands share: an output named on the command line (a
// file replaced atomically, or standard output for '-'), refused when it is
// one of the inputs; inputs opened as cat opens them; and the check that an
// input did not change while it was read.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "atomic_output.hpp"
#include "descriptor_stream.hpp"
#include "file_identity.hpp"
#include "varnick/input.hpp"

namespace varnick::cli {

// The output `name` of a command that writes `what` ("a delta"): nothing for
// standard output ('-'), which must be open and neither a terminal nor one
// of `inputs`; else the plan of a file that is none of them, and that is
// not write-protected unless `force` (cp refuses such a file, mv asks).
std::optional<delta::OutputPlan> plan_output(const std::string& name, const char* what,
                                             const std::vector<delta::FileId>& inputs, bool force = false);

// The descriptor of a file to stream `what` ("a delta") in from: empty for
// standard input ("-"), which must be open and not a terminal, else `name`
// (regular, or a pipe such as <(...)), opened read-only.
delta::UniqueDescriptor open_stream(const std::string& name, const char* what, const std::atomic<bool>* cancel);

// An input as it was when the command began: a change to its contents, its
// size or its identity changes the stamp. Where the stamp's size is not the
// input's length (0 for a block device and for a /proc file), the length is
// checked as far as it can be: a block device's against the device's size,
// a /proc file's not at all (it is made as it is read).
class UnchangedCheck {
 public:
  UnchangedCheck(const FileInput& input, const char* what);

  // Throws unless the input still has the stamp it had and `size` bytes.
  void check(std::uint64_t size) const;

 private:
  // What says how long the input is.
  enum class Length { stat_size, device_size, unknown };

  const FileInput& input_;
  const char* what_;  // what is not written when it changed: "delta"
  std::optional<FileInput::Stamp> before_;
  Length length_ = Length::stat_size;
};

// What the delta layer reads for `file`, which reads some inputs twice
// (the comparison, then the new bytes and the copies' neighbours): `file`
// itself, or, where only reading tells the length (a /proc file, made anew
// at each read: /proc/self/status differs from one read to the next), its
// bytes read once into memory, so that the delta describes one reading of
// it. Such files hold kilobytes; one beyond kLargestHeld is read from the
// file as any other.
class ReadOnce {
 public:
  static constexpr std::size_t kLargestHeld = 64 << 20;

  // Throws EngineError when the read fails.
  explicit ReadOnce(FileInput& file);
  ReadOnce(const ReadOnce&) = delete;
  ReadOnce& operator=(const ReadOnce&) = delete;

  Input& input() noexcept { return held_ ? static_cast<Input&>(*held_) : file_; }

 private:
  FileInput& file_;
  std::vector<std::uint8_t> bytes_;
  std::optional<MemoryInput> held_;
};

}  // namespace varnick::cli
