// The Python module `varnick`: calculate_diff_infos and its six state
// constants; deltas, patches and signatures over buffers, files and file
// objects; a file updated from a web server; and their three exception
// types. Only src/module includes
// Python.h; everything the functions call in the engine and the delta layer
// runs with the interpreter lock released.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

#include "exception_mapping.hpp"
#include "module_functions.hpp"
#include "python_handles.hpp"
#include "varnick/engine.hpp"

namespace varnick {
namespace {

// The module's state codes. Only SAME, DIFF and NEW are ever returned; the
// others are exported for callers that share the codes with other tools.
constexpr long DIFF_ERROR = -1;
constexpr long DIFF_SAME = 0;
constexpr long DIFF_DIFF = 1;
constexpr long DIFF_NEW = 2;
constexpr long DIFF_DELETE = 3;
constexpr long DIFF_RENAME = 4;

static_assert(DIFF_SAME == static_cast<long>(DiffState::same) && DIFF_DIFF == static_cast<long>(DiffState::diff) &&
              DIFF_NEW == static_cast<long>(DiffState::new_data));

template <typename Function>
PyCFunction with_keywords(Function function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

constexpr int kKeywords = METH_VARARGS | METH_KEYWORDS;

PyMethodDef module_methods[] = {
    // The text signature before "--" shows in help() and inspect.signature;
    // __doc__ keeps only the text after it.
    {"calculate_diff_infos", python::calculate_diff_infos, METH_VARARGS,
     "calculate_diff_infos($module, source_path, target_path, block_size=0, /)\n--\n\n"
     "Calculate diff infos by rolling hash algorithm."},
    {"delta", with_keywords(python::delta_of_buffers), kKeywords,
     "delta($module, source, target, *, level=3, block_size=0)\n--\n\n"
     "The delta that rebuilds `target` from `source` (both bytes-like, read in place), in the format\n"
     "`varnick delta` writes. `level` 1 (fastest) to 19 (smallest); `block_size` 0 chooses from the\n"
     "source's size."},
    {"patch", with_keywords(python::patch_of_buffers), kKeywords,
     "patch($module, source, delta)\n--\n\n"
     "The target that `delta` rebuilds from `source` (both bytes-like), checked by SHA-256.\n"
     "Raises DeltaError for a malformed delta, WrongSourceError for a source it was not made from."},
    {"signature", with_keywords(python::signature_of_buffer), kKeywords,
     "signature($module, source, *, block_size=0)\n--\n\n"
     "The signature of `source` (bytes-like) in the format `varnick signature` writes: its blocks\n"
     "described without their bytes, for delta_from_signature where the source is not at hand."},
    {"delta_from_signature", with_keywords(python::delta_from_signature_of_buffers), kKeywords,
     "delta_from_signature($module, signature, target, *, level=3)\n--\n\n"
     "The delta that rebuilds `target` from the source `signature` describes (both bytes-like).\n"
     "Raises DeltaError for a malformed signature."},
    {"file_delta", with_keywords(python::file_delta), kKeywords,
     "file_delta($module, source_path, target_path, delta, *, level=3, block_size=0, progress=None)\n--\n\n"
     "Writes the delta of two files to `delta`: a path, replaced only once the delta is complete,\n"
     "or a binary file object with write(), streamed. `progress(done_bytes, total_bytes)` is called\n"
     "on this thread about ten times a second and once at the end; what it raises stops the work."},
    {"file_patch", with_keywords(python::file_patch), kKeywords,
     "file_patch($module, source_path, delta, output_path, *, progress=None)\n--\n\n"
     "Rebuilds the target from the file `source_path` and `delta` (a path, or a binary file object\n"
     "with readinto() or read(), streamed) into `output_path`, replaced only once its SHA-256 is\n"
     "the recorded one."},
    {"file_signature", with_keywords(python::file_signature), kKeywords,
     "file_signature($module, source_path, signature, *, block_size=0, for_fetch=False, progress=None)\n--\n\n"
     "Writes the signature of the file `source_path` to `signature`: a path or a binary file object.\n"
     "With for_fetch, the signature `varnick signature --for-fetch` makes, for fetch to read: shorter\n"
     "digests and, unless block_size is given, the block length that suits fetching."},
    {"file_delta_from_signature", with_keywords(python::file_delta_from_signature), kKeywords,
     "file_delta_from_signature($module, signature, target_path, delta, *, level=3, progress=None)\n--\n\n"
     "Writes the delta of the file `target_path` against the source `signature` describes (a path\n"
     "or a readable binary file object) to `delta` (a path or a writable binary file object)."},
    {"fetch", with_keywords(python::fetch_file), kKeywords,
     "fetch($module, url, output_path, *, signature=None, seeds=(), connections=4, progress=None)\n--\n\n"
     "Updates `output_path` to the file at `url` (http:// or https://), as `varnick fetch` does: the\n"
     "blocks its signature (a URL or a path; url + '.vsig' by default) describes are copied from\n"
     "`output_path` and `seeds` where they hold them, the rest downloaded by range requests, and\n"
     "the output replaced only once its SHA-256 is the signature's. Raises FetchError (an OSError,\n"
     "with the HTTP status as .status) for what fails on the network's side."},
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

// Exported by name: before 3.9, PyMODINIT_FUNC does not mark the function
// visible, and the build hides every other symbol.
#pragma GCC visibility push(default)
PyMODINIT_FUNC PyInit_varnick();
#pragma GCC visibility pop

PyMODINIT_FUNC PyInit_varnick() {
  using varnick::python::OwnedRef;
  {
    OwnedRef threading(PyImport_ImportModule("threading"));
    if (!threading) return nullptr;
    OwnedRef main_thread(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
    if (!main_thread) return nullptr;
    OwnedRef ident(PyObject_GetAttrString(main_thread.get(), "ident"));
    if (!ident) return nullptr;
    varnick::python::main_thread_ident = PyLong_AsUnsignedLong(ident.get());
    if (PyErr_Occurred()) return nullptr;
  }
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
  if (!varnick::python::prepare_diff_function()) return nullptr;
  if (!varnick::python::add_exception_types(module.get())) return nullptr;
  OwnedRef version(PyUnicode_FromString(VARNICK_VERSION));
  if (!version || PyObject_SetAttrString(module.get(), "__version__", version.get()) != 0) return nullptr;
  return module.release();
}
