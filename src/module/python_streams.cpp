#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python_streams.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "buffer_argument.hpp"
#include "varnick/format/delta_errors.hpp"

namespace varnick::python {

namespace {

// Lock held: 1 when `object` has a true `closed`, 0 when not, -1 with an
// exception set.
int is_closed(PyObject* object) {
  if (!PyObject_HasAttrString(object, "closed")) return 0;
  const OwnedRef closed(PyObject_GetAttrString(object, "closed"));
  return closed ? PyObject_IsTrue(closed.get()) : -1;
}

// Lock held: 1 when `object` is a text file (io.TextIOBase), 0 when not.
int is_text_file(PyObject* object) {
  const OwnedRef io(PyImport_ImportModule("io"));
  if (!io) return -1;
  const OwnedRef text_base(PyObject_GetAttrString(io.get(), "TextIOBase"));
  if (!text_base) return -1;
  return PyObject_IsInstance(object, text_base.get());
}

}  // namespace

bool check_file_object(PyObject* file, Direction direction, const char* name) {
  const bool reading = direction == Direction::read;
  if (reading ? !PyObject_HasAttrString(file, "readinto") && !PyObject_HasAttrString(file, "read")
              : !PyObject_HasAttrString(file, "write")) {
    PyErr_Format(PyExc_TypeError, "%s must be a path or a binary file object with %s, not %R", name,
                 reading ? "readinto() or read()" : "write()", file);
    return false;
  }
  const int text = is_text_file(file);
  if (text != 0) {
    if (text > 0) PyErr_Format(PyExc_TypeError, "%s must be a binary file object, not a text one: %R", name, file);
    return false;
  }
  const int closed = is_closed(file);
  if (closed != 0) {
    if (closed > 0) PyErr_Format(PyExc_ValueError, "%s is a closed file", name);
    return false;
  }
  return true;
}

std::optional<delta::FileId> identify_file_object(PyObject* file, const char* role) {
  if (!PyObject_HasAttrString(file, "fileno")) return std::nullopt;
  const OwnedRef number(PyObject_CallMethod(file, "fileno", nullptr));
  // io.BytesIO and others raise io.UnsupportedOperation: no descriptor.
  const long fd = number ? PyLong_AsLong(number.get()) : -1;
  if (fd < 0 || PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return delta::identify(static_cast<int>(fd), role);
}

std::size_t PythonReader::read(void* buffer, std::size_t length) {
  std::size_t got = 0;
  if (!watch_.with_lock([&] { return read_once(buffer, length, got); })) throw delta::Cancelled();
  watch_.tick();
  return got;
}

bool PythonReader::read_once(void* buffer, std::size_t length, std::size_t& got) {
  const auto wanted = static_cast<Py_ssize_t>(std::min<std::size_t>(length, PY_SSIZE_T_MAX));
  if (PyObject_HasAttrString(file_, "readinto")) {
    // Straight into the reader's buffer, through a view released before the
    // call returns, so that the object cannot keep it.
    OwnedRef view(PyMemoryView_FromMemory(static_cast<char*>(buffer), wanted, PyBUF_WRITE));
    if (!view) return false;
    OwnedRef result(PyObject_CallMethod(file_, "readinto", "O", view.get()));
    const OwnedRef released(PyObject_CallMethod(view.get(), "release", nullptr));
    if (!result || !released) return false;
    if (result.get() == Py_None) {
      PyErr_SetString(PyExc_ValueError, "readinto() returned None: a non-blocking file has no data yet");
      return false;
    }
    const Py_ssize_t n = PyLong_AsSsize_t(result.get());
    if (n == -1 && PyErr_Occurred()) return false;
    if (n < 0 || n > wanted) {
      PyErr_Format(PyExc_ValueError, "readinto() returned %zd for a buffer of %zd bytes", n, wanted);
      return false;
    }
    got = static_cast<std::size_t>(n);
    return true;
  }
  OwnedRef result(PyObject_CallMethod(file_, "read", "n", wanted));
  if (!result) return false;
  if (result.get() == Py_None) {
    PyErr_SetString(PyExc_ValueError, "read() returned None: a non-blocking file has no data yet");
    return false;
  }
  BufferArgument bytes;
  if (PyUnicode_Check(result.get())) {
    PyErr_SetString(PyExc_TypeError, "read() returned str, not bytes: open the file in binary mode");
    return false;
  }
  if (!bytes.take(result.get(), "what read() returned")) return false;
  if (bytes.bytes().size() > static_cast<std::size_t>(wanted)) {
    PyErr_Format(PyExc_ValueError, "read(%zd) returned %zu bytes", wanted, bytes.bytes().size());
    return false;
  }
  if (!bytes.bytes().empty()) std::memcpy(buffer, bytes.bytes().data(), bytes.bytes().size());
  got = bytes.bytes().size();
  return true;
}

void PythonWriter::write(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const std::size_t piece = std::min(data.size(), kPiece - pending_.size());
    pending_.insert(pending_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(piece));
    data = data.subspan(piece);
    if (pending_.size() == kPiece) {
      if (!watch_.with_lock([this] { return write_pending(); })) throw delta::Cancelled();
      watch_.tick();
    }
  }
}

void PythonWriter::flush() {
  const bool done = watch_.with_lock([this] {
    if (!write_pending()) return false;
    if (!PyObject_HasAttrString(file_, "flush")) return true;
    const OwnedRef result(PyObject_CallMethod(file_, "flush", nullptr));
    return static_cast<bool>(result);
  });
  if (!done) throw delta::Cancelled();
}

bool PythonWriter::write_pending() {
  // A raw file may take fewer bytes than it is given; the rest is offered
  // again. The object gets bytes of its own, which it may keep.
  std::size_t at = 0;
  while (at < pending_.size()) {
    const OwnedRef bytes(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(pending_.data() + at),
                                                    static_cast<Py_ssize_t>(pending_.size() - at)));
    if (!bytes) return false;
    const OwnedRef result(PyObject_CallMethod(file_, "write", "O", bytes.get()));
    if (!result) return false;
    // None: a writer that does not count (as shutil.copyfileobj takes it).
    if (result.get() == Py_None) break;
    const Py_ssize_t n = PyLong_AsSsize_t(result.get());
    if (n == -1 && PyErr_Occurred()) return false;
    if (n <= 0 || static_cast<std::size_t>(n) > pending_.size() - at) {
      PyErr_Format(PyExc_ValueError, "write() returned %zd for %zu bytes", n, pending_.size() - at);
      return false;
    }
    at += static_cast<std::size_t>(n);
  }
  pending_.clear();
  return true;
}

}  // namespace varnick::python
