// What every writer of an output does with its input files, the command and
// the Python module alike: open a file to stream in as cat opens it, refuse
// an input that is not open, know an input by its identity (so that an
// output which is the same file by another name is refused), and check that
// an input did not change while it was read.
#pragma once

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>

#include "varnick/format/delta_errors.hpp"
#include "varnick/files/descriptor_stream.hpp"
#include "varnick/files/file_identity.hpp"
#include "varnick/input.hpp"

namespace varnick::delta {

// Throws the input's open error unless it is open.
inline void require_open(const FileInput& input) {
  if (!input.is_open()) throw EngineError(input.open_error());
}

// The identity of an open input, for refusing an output that is the same file.
inline FileId identity_of(const FileInput& input, std::string role) {
  const auto stamp = input.stamp();
  if (!stamp) throw EngineError(Error{ErrorKind::cannot_read, errno, input.name()});
  return FileId{stamp->device, stamp->inode, std::move(role)};
}

// The descriptor of a file to stream in: empty for standard input ("-"),
// else `name` (regular, or a pipe such as <(...)), opened read-only.
UniqueDescriptor open_stream(const std::string& name, const std::atomic<bool>* cancel);

// Whether only reading `input` tells its length: a regular file whose size
// reads 0, as /proc and /sys files do.
bool length_known_only_by_reading(const FileInput& input) noexcept;

// An input as it was when the work began: a change to its contents, its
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

}  // namespace varnick::delta
