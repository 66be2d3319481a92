// calculate_diff_infos: the records of a comparison of two files, as lists
// of dictionaries. Everything it calls in the engine runs with the
// interpreter lock released.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "engine_error_text.hpp"
#include "exception_mapping.hpp"
#include "module_functions.hpp"
#include "python_handles.hpp"
#include "record_converter.hpp"
#include "varnick/engine.hpp"

namespace varnick::python {

namespace {

constexpr const char* kErrorPrefix = "[Varnick] ";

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
      return raise_out_of_memory(error);
    case ErrorKind::bad_block_size:
      PyErr_SetString(PyExc_ValueError, diff_message(error).c_str());
      return nullptr;
    default:
      PyErr_SetString(PyExc_RuntimeError, (kErrorPrefix + diff_message(error)).c_str());
      return nullptr;
  }
}

}  // namespace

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

  const bool main_thread = on_main_thread();
  RecordConverter records(key_target_offset, key_target_size, key_source_offset);
  const unsigned threads = thread_count_setting();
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
    if (main_thread) {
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


bool prepare_diff_function() {
  for (auto [key, text] : {std::pair{&key_target_offset, "target_offset"}, std::pair{&key_target_size, "target_size"},
                           std::pair{&key_source_offset, "source_offset"}}) {
    // Kept for the life of the process, like the module itself.
    if (*key == nullptr && (*key = PyUnicode_InternFromString(text)) == nullptr) return false;
  }
  return true;
}

}  // namespace varnick::python
