// Python file objects as the delta layer's streams: a delta or a signature
// read from anything with readinto() or read() (a socket's file, an HTTP
// response, sys.stdin.buffer), or written to anything with write()
// (sys.stdout.buffer, a BytesIO), a buffer at a time, so that memory does not
// grow with the stream. The work runs without the lock; each call into the
// object takes it through the call's watch, which keeps what the object
// raises. Include after Python.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "varnick/format/byte_stream.hpp"
#include "call_watch.hpp"
#include "varnick/files/file_identity.hpp"
#include "python_handles.hpp"

namespace varnick::python {

enum class Direction { read, write };

// Lock held: false with TypeError or ValueError set unless `file` is an open
// binary file object with the methods `direction` needs; `name` is the
// argument's, for the message.
bool check_file_object(PyObject* file, Direction direction, const char* name);

// Lock held: the file object's identity, when it has a file descriptor.
std::optional<delta::FileId> identify_file_object(PyObject* file, const char* role);

class PythonReader final : public delta::ByteSource {
 public:
  // `file` (borrowed) has passed check_file_object.
  PythonReader(PyObject* file, CallWatch& watch) : file_(file), watch_(watch) {}

  // Lock not held. Throws delta::Cancelled when the object raised (the
  // watch keeps the exception) or returned what a binary file does not.
  std::size_t read(void* buffer, std::size_t length) override;
  std::optional<std::uint64_t> size() const noexcept override { return std::nullopt; }
  bool rewind() override { return false; }

 private:
  // Lock held: one call of readinto() or read(); false with an exception set.
  bool read_once(void* buffer, std::size_t length, std::size_t& got);

  PyObject* file_;
  CallWatch& watch_;
};

class PythonWriter final : public delta::ByteSink {
 public:
  PythonWriter(PyObject* file, CallWatch& watch) : file_(file), watch_(watch) {}

  // Lock not held. Hands the object a piece at a time (kPiece); throws
  // delta::Cancelled when it raised.
  void write(std::span<const std::uint8_t> data) override;
  // Writes what is buffered, then calls the object's flush().
  void flush() override;

  static constexpr std::size_t kPiece = std::size_t{1} << 20;

 private:
  // Lock held: writes `pending_` whole; false with an exception set.
  bool write_pending();

  PyObject* file_;
  CallWatch& watch_;
  std::vector<std::uint8_t> pending_;
};

}  // namespace varnick::python
