#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "exception_mapping.hpp"

#include <cerrno>
#include <new>
#include <stdexcept>

#include "varnick/format/delta_errors.hpp"
#include "varnick/format/delta_format.hpp"
#include "engine_error_text.hpp"
#include "python_handles.hpp"
#include "signature_format.hpp"

namespace varnick::python {

namespace {

// Made once, kept for the life of the process like the module.
PyObject* delta_error_type = nullptr;
PyObject* wrong_source_type = nullptr;
PyObject* fetch_error_type = nullptr;

bool make_type(PyObject*& type, const char* name, const char* doc, PyObject* base) {
  if (type != nullptr) return true;
  // `offset` is None on the class: only a format error knows one.
  OwnedRef attributes(Py_BuildValue("{sO}", "offset", Py_None));
  if (!attributes) return false;
  type = PyErr_NewExceptionWithDoc(name, doc, base, attributes.get());
  return type != nullptr;
}

// An instance of `type` with `message`, its `offset` given or None.
PyObject* raise_delta_error(PyObject* type, const std::string& message, const std::uint64_t* offset) {
  OwnedRef error(PyObject_CallFunction(type, "s", message.c_str()));
  if (!error) return nullptr;
  if (offset != nullptr) {
    OwnedRef value(PyLong_FromUnsignedLongLong(*offset));
    if (!value || PyObject_SetAttrString(error.get(), "offset", value.get()) != 0) return nullptr;
  }
  PyErr_SetObject(type, error.get());
  return nullptr;
}

// The name as Python gives it back: str, decoded as os.fsdecode does.
OwnedRef file_name(const std::string& path) {
  if (path.empty()) {
    Py_INCREF(Py_None);
    return OwnedRef(Py_None);
  }
  return OwnedRef(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
}

// OSError's subclass for `error_number` (FileNotFoundError, ...) with
// `filename`; without a number, a plain OSError with `text`, which names
// the file itself (a filename would make str() "[Errno None] None: ...").
PyObject* raise_os_error(int error_number, const std::string& path, const std::string& text) {
  OwnedRef name = file_name(path);
  if (!name) return nullptr;
  if (error_number > 0) {
    errno = error_number;
    return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.empty() ? nullptr : name.get());
  }
  PyErr_SetString(PyExc_OSError, text.c_str());
  return nullptr;
}

PyObject* raise_engine_error(const Error& error) {
  switch (error.kind) {
    case ErrorKind::out_of_memory:
      return raise_out_of_memory(error);
    case ErrorKind::bad_block_size:
      PyErr_SetString(PyExc_ValueError, diff_message(error).c_str());
      return nullptr;
    case ErrorKind::too_many_blocks:
      PyErr_SetString(PyExc_ValueError, error_reason(error).c_str());
      return nullptr;
    case ErrorKind::cancelled:
      // Only the call's watch cancels, and it keeps its exception.
      PyErr_SetString(PyExc_RuntimeError, "cancelled");
      return nullptr;
    default:
      return raise_os_error(error.error_number, error.path, error_reason(error));
  }
}

// "corrupt delta 'x': PROBLEM at byte N", as the command says it.
std::string corrupt(const char* what, const std::string& name, const char* problem) {
  return std::string("corrupt ") + what + (name.empty() ? std::string() : " '" + name + "'") + ": " + problem;
}

}  // namespace

PyObject* raise_out_of_memory(const Error& error) {
  // Found before the work began: say how much it would have taken.
  if (error.needed_bytes != 0) {
    return PyErr_Format(PyExc_MemoryError,
                        "comparing with this source at this block length would take about %llu MiB, "
                        "and %llu MiB is available",
                        static_cast<unsigned long long>(error.needed_bytes >> 20),
                        static_cast<unsigned long long>(error.available_bytes >> 20));
  }
  return PyErr_NoMemory();
}

bool add_exception_types(PyObject* module) {
  if (!make_type(delta_error_type, "varnick.DeltaError",
                 "A malformed delta or signature; .offset is the byte offset of the problem, or None.",
                 PyExc_ValueError) ||
      !make_type(wrong_source_type, "varnick.WrongSourceError",
                 "A delta applied to a source other than the one it was made from (its size or SHA-256 differ).",
                 delta_error_type)) {
    return false;
  }
  // The module's attributes take their own references.
  if (fetch_error_type == nullptr) {
    OwnedRef attributes(Py_BuildValue("{sOsO}", "status", Py_None, "url", Py_None));
    if (!attributes) return false;
    fetch_error_type = PyErr_NewExceptionWithDoc(
        "varnick.FetchError",
        "A fetch that failed on the network's side: an HTTP error status (.status), no answer, a bad\n"
        "answer, or a file on the server that is not the one its signature describes (.status None).",
        PyExc_OSError, attributes.get());
    if (fetch_error_type == nullptr) return false;
  }
  return PyObject_SetAttrString(module, "DeltaError", delta_error_type) == 0 &&
         PyObject_SetAttrString(module, "WrongSourceError", wrong_source_type) == 0 &&
         PyObject_SetAttrString(module, "FetchError", fetch_error_type) == 0;
}

PyObject* raise_fetch_error(const std::string& message, const std::string& url, long status) {
  OwnedRef error(PyObject_CallFunction(fetch_error_type, "s", message.c_str()));
  if (!error) return nullptr;
  OwnedRef url_value(PyUnicode_DecodeUTF8(url.data(), static_cast<Py_ssize_t>(url.size()), "replace"));
  if (!url_value || PyObject_SetAttrString(error.get(), "url", url_value.get()) != 0) return nullptr;
  if (status != 0) {
    OwnedRef status_value(PyLong_FromLong(status));
    if (!status_value || PyObject_SetAttrString(error.get(), "status", status_value.get()) != 0) return nullptr;
  }
  PyErr_SetObject(fetch_error_type, error.get());
  return nullptr;
}

namespace {

PyObject* translate_current_exception(const StreamNames& names) {
  try {
    throw;
  } catch (const delta::Problem& problem) {
    switch (problem.kind()) {
      case delta::ProblemKind::corrupt_delta:
      case delta::ProblemKind::corrupt_signature: {
        const std::uint64_t offset = *problem.offset();
        const bool delta = problem.kind() == delta::ProblemKind::corrupt_delta;
        return raise_delta_error(
            delta_error_type, corrupt(delta ? "delta" : "signature", delta ? names.delta : names.signature, problem.what()),
            &offset);
      }
      case delta::ProblemKind::wrong_source:
        return raise_delta_error(wrong_source_type, problem.what(), nullptr);
      case delta::ProblemKind::rebuilt_mismatch:
        return raise_delta_error(delta_error_type, problem.what(), nullptr);
      case delta::ProblemKind::file:
        break;
    }
    return raise_os_error(problem.error_number(), problem.path(), problem.what());
  } catch (const delta::EngineError& error) {
    return raise_engine_error(error.error());
  } catch (const delta::Cancelled&) {
    PyErr_SetString(PyExc_RuntimeError, "cancelled");
    return nullptr;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::length_error&) {
    return PyErr_NoMemory();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
    return nullptr;
  }
}

}  // namespace

PyObject* raise_current_exception(const StreamNames& names) {
  try {
    return translate_current_exception(names);
  } catch (...) {
    return PyErr_NoMemory();  // a message could not be made
  }
}

}  // namespace varnick::python
