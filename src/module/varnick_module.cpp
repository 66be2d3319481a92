// The Python module `varnick`: one function, calculate_diff_infos, and six
// state constants. This is the only file that includes Python.h; everything
// it calls in the engine runs with the interpreter lock released.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "block_index.hpp"
#include "boundary_refinement.hpp"
#include "default_block_size.hpp"
#include "diff_types.hpp"
#include "python_handles.hpp"
#include "target_scan.hpp"

namespace varnick {
namespace {

using python::OwnedRef;
using python::ReleasedLock;

// The module's state codes. Only SAME, DIFF and NEW are ever returned; the
// others are exported for callers that share the codes with other tools.
constexpr long DIFF_ERROR = -1;
constexpr long DIFF_SAME = 0;
constexpr long DIFF_DIFF = 1;
constexpr long DIFF_NEW = 2;
constexpr long DIFF_DELETE = 3;
constexpr long DIFF_RENAME = 4;

constexpr const char* kErrorPrefix = "[Varnick] ";

static_assert(DIFF_SAME == static_cast<long>(DiffState::same) && DIFF_DIFF == static_cast<long>(DiffState::diff) &&
              DIFF_NEW == static_cast<long>(DiffState::new_data));

// Sets `value` (a new reference, may be null) under `key`; false with the
// interpreter's error set on failure. The dictionary takes its own reference.
bool set_item(PyObject* dict, const char* key, OwnedRef value) {
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

// The result dictionary, or null with the interpreter's error set; on failure
// every object made so far goes with the handles that own it.
PyObject* to_python(const DiffResult& result) {
  OwnedRef infos(PyList_New(static_cast<Py_ssize_t>(result.infos.size())));
  if (!infos) return nullptr;
  Py_ssize_t slot = 0;
  for (const DiffInfo& info : result.infos) {
    OwnedRef record(PyDict_New());
    if (!record) return nullptr;
    if (!set_item(record.get(), "target_offset", OwnedRef(PyLong_FromUnsignedLongLong(info.target_offset))) ||
        !set_item(record.get(), "target_size", OwnedRef(PyLong_FromUnsignedLongLong(info.target_size))) ||
        !set_item(record.get(), "source_offset", OwnedRef(PyLong_FromLongLong(info.source_offset)))) {
      return nullptr;
    }
    // The list takes the record's reference over, even if the store failed.
    if (PyList_SetItem(infos.get(), slot++, record.release()) != 0) return nullptr;
  }
  OwnedRef dict(PyDict_New());
  if (!dict) return nullptr;
  if (!set_item(dict.get(), "state", OwnedRef(PyLong_FromLong(static_cast<long>(diff_state(result)))))) return nullptr;
  if (!set_item(dict.get(), "infos", std::move(infos))) return nullptr;
  return dict.release();  // the caller receives the only reference
}

// Turns an exception that left the engine into a Python error. Lock held.
PyObject* raise_engine_failure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, (std::string(kErrorPrefix) + error.what()).c_str());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, (std::string(kErrorPrefix) + "unexpected engine failure").c_str());
  }
  return nullptr;
}

PyObject* calculate_diff_infos(PyObject* /*module*/, PyObject* args) {
  const char* source_text = nullptr;
  const char* target_text = nullptr;
  int block_size = 0;
  if (!PyArg_ParseTuple(args, "ss|i", &source_text, &target_text, &block_size)) return nullptr;
  // Refused here, before any file is touched: outside these bounds the scan
  // would stop advancing or crawl.
  if (block_size < 0 || block_size > kMaxBlockSize) {
    PyErr_SetString(PyExc_ValueError, "block_size must be 0 or between 1 and 67108864");
    return nullptr;
  }
  if (block_size == 0) block_size = default_block_size(source_text);

  DiffResult result;
  std::exception_ptr failure;
  {
    // Lock released: from here to the end of the block only C++ runs. The
    // argument tuple keeps both path texts alive meanwhile.
    ReleasedLock unlocked;
    try {
      const std::string target_path(target_text);
      const std::string source_path(source_text);
      DiffResult scanned;
      {
        BlockIndex index;
        build_block_index(index, source_path, block_size);
        scanned = scan_target(index, target_path, block_size);
      }  // the index is not needed by the refinement: free it first
      refine_boundaries(scanned, source_path, target_path, block_size);
      result = std::move(scanned);
    } catch (...) {
      failure = std::current_exception();
    }
  }  // lock re-acquired
  if (failure) return raise_engine_failure(failure);
  if (!result.error_message.empty()) {
    PyErr_SetString(PyExc_RuntimeError, (kErrorPrefix + result.error_message).c_str());
    return nullptr;
  }
  return to_python(result);
}

PyMethodDef module_methods[] = {
    {"calculate_diff_infos", calculate_diff_infos, METH_VARARGS,
     "Calculate diff infos by rolling hash algorithm."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "varnick",       // m_name
    nullptr,         // m_doc
    -1,              // m_size: no per-module state
    module_methods,  // m_methods
    nullptr,         // m_slots
    nullptr,         // m_traverse
    nullptr,         // m_clear
    nullptr,         // m_free
};

// The API version that single-phase module creation is asked for.
constexpr int kModuleApiVersion = 1013;

}  // namespace
}  // namespace varnick

PyMODINIT_FUNC PyInit_varnick() {
  using varnick::python::OwnedRef;
  OwnedRef module(PyModule_Create2(&varnick::module_definition, varnick::kModuleApiVersion));
  if (!module) return nullptr;
  static constexpr struct {
    const char* name;
    long value;
  } kConstants[] = {
      {"DIFF_ERROR", varnick::DIFF_ERROR}, {"DIFF_SAME", varnick::DIFF_SAME},
      {"DIFF_DIFF", varnick::DIFF_DIFF},   {"DIFF_NEW", varnick::DIFF_NEW},
      {"DIFF_DELETE", varnick::DIFF_DELETE}, {"DIFF_RENAME", varnick::DIFF_RENAME},
  };
  for (const auto& constant : kConstants) {
    OwnedRef value(PyLong_FromLong(constant.value));
    if (!value) return nullptr;
    // The attribute takes its own reference; ours goes with the handle.
    if (PyObject_SetAttrString(module.get(), constant.name, value.get()) != 0) return nullptr;
  }
  return module.release();
}
