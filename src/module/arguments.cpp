#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "arguments.hpp"

#include "engine_error_text.hpp"
#include "python_handles.hpp"
#include "varnick/block_size.hpp"
#include "varnick/format/zstd_codec.hpp"

namespace varnick::python {

bool take_path(PyObject* object, std::string& path) {
  PyObject* encoded = nullptr;
  if (PyUnicode_FSConverter(object, &encoded) == 0) return false;
  const OwnedRef bytes(encoded);
  char* text = nullptr;
  Py_ssize_t length = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &text, &length) != 0) return false;
  path.assign(text, static_cast<std::size_t>(length));
  // The delta layer reads "-" as standard input; here it is a file's name.
  if (path == "-") path = "./-";
  return true;
}

bool take_stream(PyObject* object, Direction direction, const char* name, StreamArgument& stream) {
  if (PyUnicode_Check(object) || PyBytes_Check(object) || PyObject_HasAttrString(object, "__fspath__")) {
    return take_path(object, stream.path);
  }
  if (!check_file_object(object, direction, name)) return false;
  stream.file = object;
  return true;
}

bool check_level(int level) {
  if (level >= delta::kMinLevel && level <= delta::kMaxLevel) return true;
  PyErr_Format(PyExc_ValueError, "level must be between %d and %d", delta::kMinLevel, delta::kMaxLevel);
  return false;
}

bool check_block_size(int block_size) {
  if (block_size == 0 || is_valid_block_size(block_size)) return true;
  PyErr_SetString(PyExc_ValueError, diff_message(Error{ErrorKind::bad_block_size, 0, {}}).c_str());
  return false;
}

bool check_progress(PyObject* progress) {
  if (progress == nullptr || progress == Py_None || PyCallable_Check(progress)) return true;
  PyErr_SetString(PyExc_TypeError, "progress must be a callable taking (done_bytes, total_bytes), or None");
  return false;
}

}  // namespace varnick::python
