// The Python module `varnick`: one function, calculate_diff_infos, and six
// state constants. This file and the record converter are the only ones that
// include Python.h; everything they call in the engine runs with the
// interpreter lock released.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <utility>

#include "python_handles.hpp"
#include "record_converter.hpp"
#include "varnick/engine.hpp"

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

// The thread that runs the interpreter's signal handlers; set at import.
unsigned long main_thread_ident = 0;

// Lets Ctrl-C end a long comparison: on the main thread, at most every
// kSignalInterval of work, the lock is taken for a moment to run the signal
// handlers; when one raises (KeyboardInterrupt), the comparison is
// cancelled and that exception is the call's. Other threads leave signals
// to the main thread, as every C call does.
class SignalWatch {
 public:
  static constexpr std::chrono::milliseconds kSignalInterval{100};

  explicit SignalWatch(ReleasedLock& unlocked) noexcept : unlocked_(unlocked) {
    checkpoint_.reached = &SignalWatch::reached;
    checkpoint_.context = this;
  }
  const Checkpoint* checkpoint() const noexcept { return &checkpoint_; }
  const std::atomic<bool>* cancel() const noexcept { return &cancel_; }
  // True once a signal handler raised: its exception is set.
  bool raised() const noexcept { return cancel_.load(std::memory_order_relaxed); }

 private:
  static void reached(void* context) {
    auto* self = static_cast<SignalWatch*>(context);
    const auto now = std::chrono::steady_clock::now();
    if (now - self->last_ < kSignalInterval) return;
    self->last_ = now;
    if (self->unlocked_.with_lock([] { return PyErr_CheckSignals(); }) != 0) self->cancel_ = true;
  }

  ReleasedLock& unlocked_;
  Checkpoint checkpoint_;
  std::atomic<bool> cancel_{false};
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

static_assert(DIFF_SAME == static_cast<long>(DiffState::same) && DIFF_DIFF == static_cast<long>(DiffState::diff) &&
              DIFF_NEW == static_cast<long>(DiffState::new_data));

// Sets `value` (a new reference, may be null) under `key`; false with the
// interpreter's error set on failure. The dictionary takes its own reference.
bool set_item(PyObject* dict, const char* key, OwnedRef value) {
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

// The record keys, made once at import: a key given as text would be made
// anew for every record.
PyObject* key_target_offset = nullptr;
PyObject* key_target_size = nullptr;
PyObject* key_source_offset = nullptr;

// The one place where the engine's errors become Python exceptions. Lock held.
PyObject* raise_error(const Error& error) {
  switch (error.kind) {
    case ErrorKind::out_of_memory:
      // Found before the work began: say how much it would have taken.
      if (error.needed_bytes != 0) {
        return PyErr_Format(PyExc_MemoryError,
                            "comparing with this source at this block length would take about %llu MiB, "
                            "and %llu MiB is available",
                            static_cast<unsigned long long>(error.needed_bytes >> 20),
                            static_cast<unsigned long long>(error.available_bytes >> 20));
      }
      return PyErr_NoMemory();
    case ErrorKind::bad_block_size:
      PyErr_SetString(PyExc_ValueError, error.message().c_str());
      return nullptr;
    default:
      PyErr_SetString(PyExc_RuntimeError, (kErrorPrefix + error.message()).c_str());
      return nullptr;
  }
}

PyObject* calculate_diff_infos(PyObject* /*module*/, PyObject* args) {
  // Paths as CPython's own file functions take them: str, bytes or
  // os.PathLike, encoded with the file system's encoding and surrogateescape.
  PyObject* source_object = nullptr;
  PyObject* target_object = nullptr;
  int block_size = 0;
  if (!PyArg_ParseTuple(args, "O&O&|i", PyUnicode_FSConverter, &source_object, PyUnicode_FSConverter,
                        &target_object, &block_size)) {
    return nullptr;  // the parser has released what the converters made
  }
  const OwnedRef source_bytes(source_object);
  const OwnedRef target_bytes(target_object);
  // Refused here, before any file is touched or the lock released.
  if (block_size != 0 && !is_valid_block_size(block_size)) return raise_error(Error{ErrorKind::bad_block_size, 0, {}});
  // The bytes objects stay alive, and unchanged, for the whole call.
  const char* const source_text = PyBytes_AsString(source_bytes.get());
  const char* const target_text = PyBytes_AsString(target_bytes.get());
  if (source_text == nullptr || target_text == nullptr) return nullptr;

  const bool on_main_thread = PyThread_get_thread_ident() == main_thread_ident;
  python::RecordConverter records(key_target_offset, key_target_size, key_source_offset);
  // The one setting of the module, read at each call, lock held.
  const unsigned threads = thread_count_setting(std::getenv("VARNICK_THREADS"));
  if (!records.prepare(threads)) return nullptr;
  DiffOutcome outcome;
  bool interrupted = false;
  {
    // Lock released: from here to the end of the block only C++ runs, but
    // for the signal watch's short visits and the record converter's batches.
    ReleasedLock unlocked;
    SignalWatch watch(unlocked);
    DiffOptions options;
    options.threads = threads;
    if (on_main_thread) {
      options.checkpoint = watch.checkpoint();
      options.cancel = watch.cancel();
    }
    options.records = records.sink();
    try {
      FileInput source{std::string(source_text)};
      FileInput target{std::string(target_text)};
      outcome = compute_diff(source, target, block_size, options);
    } catch (...) {
      // Only the two names can throw here, and only std::bad_alloc.
      outcome.error = Error{ErrorKind::out_of_memory, 0, {}};
    }
    records.stop();
    interrupted = watch.raised();
  }  // lock re-acquired
  if (interrupted) return nullptr;  // the signal handler's exception
  if (!outcome.ok()) return raise_error(*outcome.error);
  OwnedRef infos(records.finish());
  if (!infos) return nullptr;
  OwnedRef dict(PyDict_New());
  if (!dict) return nullptr;
  if (!set_item(dict.get(), "state", OwnedRef(PyLong_FromLong(static_cast<long>(diff_state(outcome.result)))))) {
    return nullptr;
  }
  if (!set_item(dict.get(), "infos", std::move(infos))) return nullptr;
  return dict.release();  // the caller receives the only reference
}

PyMethodDef module_methods[] = {
    // The text signature before "--" shows in help() and inspect.signature;
    // __doc__ keeps only the text after it.
    {"calculate_diff_infos", calculate_diff_infos, METH_VARARGS,
     "calculate_diff_infos($module, source_path, target_path, block_size=0, /)\n--\n\n"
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
  {
    OwnedRef threading(PyImport_ImportModule("threading"));
    if (!threading) return nullptr;
    OwnedRef main_thread(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
    if (!main_thread) return nullptr;
    OwnedRef ident(PyObject_GetAttrString(main_thread.get(), "ident"));
    if (!ident) return nullptr;
    varnick::main_thread_ident = PyLong_AsUnsignedLong(ident.get());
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
  for (auto [key, text] : {std::pair{&varnick::key_target_offset, "target_offset"},
                           std::pair{&varnick::key_target_size, "target_size"},
                           std::pair{&varnick::key_source_offset, "source_offset"}}) {
    // Kept for the life of the process, like the module itself.
    if (*key == nullptr && (*key = PyUnicode_InternFromString(text)) == nullptr) return nullptr;
  }
  OwnedRef version(PyUnicode_FromString(VARNICK_VERSION));
  if (!version || PyObject_SetAttrString(module.get(), "__version__", version.get()) != 0) return nullptr;
  return module.release();
}
