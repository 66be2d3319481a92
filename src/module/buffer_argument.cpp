#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "buffer_argument.hpp"

#include "python_handles.hpp"

namespace varnick::python {

bool BufferArgument::take(PyObject* object, const char* name) {
  // A simple request: only a C-contiguous buffer can give one.
  if (PyObject_GetBuffer(object, &view_, PyBUF_SIMPLE) == 0) {
    held_ = true;
    return true;
  }
  // The exporter's reason, prefixed with the argument's name; a buffer that
  // exists but is not contiguous is a bad value rather than a bad type.
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  OwnedRef owned_type(type), owned_value(value), owned_traceback(traceback);
  const bool not_contiguous = PyErr_GivenExceptionMatches(type, PyExc_BufferError);
  if (!not_contiguous && !PyErr_GivenExceptionMatches(type, PyExc_TypeError)) {
    PyErr_Restore(owned_type.release(), owned_value.release(), owned_traceback.release());
    return false;
  }
  if (not_contiguous) {
    PyErr_Format(PyExc_ValueError, "%s must be a contiguous buffer (%S)", name, value ? value : Py_None);
  } else {
    PyErr_Format(PyExc_TypeError, "%s: %S", name, value ? value : Py_None);
  }
  return false;
}

}  // namespace varnick::python
