#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "record_converter.hpp"

#include <system_error>

namespace varnick::python {

namespace {

// Records waiting before a thread starts converting them: below this, a
// thread costs more than it saves.
constexpr std::size_t kRecordsForAThread = 1 << 15;

}  // namespace

RecordConverter::~RecordConverter() {
  // stop() ran, or no thread was started; a thread still running here
  // would be a bug that std::thread turns into an abort.
}

bool RecordConverter::prepare(unsigned threads) {
  may_thread_ = (threads == 0 ? comparison_threads() : threads) > 1;
  list_ = OwnedRef(PyList_New(0));
  if (!list_) return false;
  // Every record starts as a copy of one with the three keys in place, which
  // copies the key table instead of building it; equal neighbouring values
  // share one integer (most records of a long result have the same size, and
  // repeated blocks the same source offset).
  layout_ = OwnedRef(PyDict_New());
  if (!layout_) return false;
  for (PyObject* key : keys_) {
    if (PyDict_SetItem(layout_.get(), key, Py_None) != 0) return false;
  }
  new_data_ = OwnedRef(PyLong_FromLongLong(kNewData));
  return static_cast<bool>(new_data_);
}

void RecordConverter::take(void* context, const DiffInfo* records, std::size_t count) {
  auto* self = static_cast<RecordConverter*>(context);
  std::vector<DiffInfo> batch(records, records + count);  // may throw std::bad_alloc, as the sink may
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->queued_records_ += count;
  self->queue_.push_back(std::move(batch));
  // Not with a pool of one thread, which promises the calling thread alone.
  if (!self->thread_.joinable() && self->queued_records_ >= kRecordsForAThread && self->may_thread_) {
    try {
      self->thread_ = std::thread(&RecordConverter::run, self);
    } catch (const std::system_error&) {
      // No thread to be had: the caller converts it all at the end.
    }
  }
  self->ready_.notify_one();
}

void RecordConverter::run() noexcept {
  // A thread state of its own, kept for the whole run; the lock is taken
  // for one batch at a time.
  const PyGILState_STATE state = PyGILState_Ensure();
  PyThreadState* saved = PyEval_SaveThread();
  for (;;) {
    std::vector<DiffInfo> batch;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [this] { return !queue_.empty() || stopping_; });
      if (queue_.empty()) break;
      batch = std::move(queue_.front());
      queue_.pop_front();
    }
    if (failed_) continue;  // the call will raise MemoryError; drain the queue
    PyEval_RestoreThread(saved);
    if (!convert(batch)) {
      // Only memory can fail here. The error belongs to the caller's thread:
      // it is raised there, after the comparison.
      PyErr_Clear();
      failed_ = true;
    }
    saved = PyEval_SaveThread();
  }
  PyEval_RestoreThread(saved);
  PyGILState_Release(state);
}

void RecordConverter::stop() noexcept {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_one();
  if (thread_.joinable()) thread_.join();
}

bool RecordConverter::convert(const std::vector<DiffInfo>& batch) {
  PyObject* const key_target_offset = keys_[0];
  PyObject* const key_target_size = keys_[1];
  PyObject* const key_source_offset = keys_[2];
  for (const DiffInfo& info : batch) {
    OwnedRef record(PyDict_Copy(layout_.get()));
    if (!record) return false;
    const OwnedRef target_offset(PyLong_FromUnsignedLongLong(info.target_offset));
    if (!target_offset || PyDict_SetItem(record.get(), key_target_offset, target_offset.get()) != 0) return false;
    PyObject* const target_size = sizes_.get(info.target_size);
    if (!target_size || PyDict_SetItem(record.get(), key_target_size, target_size) != 0) return false;
    PyObject* const source_offset =
        info.is_new_data() ? new_data_.get() : sources_.get(static_cast<std::uint64_t>(info.source_offset));
    if (!source_offset || PyDict_SetItem(record.get(), key_source_offset, source_offset) != 0) return false;
    // The list takes its own reference; ours goes with the handle.
    if (PyList_Append(list_.get(), record.get()) != 0) return false;
  }
  return true;
}

PyObject* RecordConverter::finish() {
  if (failed_) return PyErr_NoMemory();
  // No thread runs now: what it left, or everything when none started.
  while (!queue_.empty()) {
    if (!convert(queue_.front())) return nullptr;
    queue_.pop_front();
  }
  return list_.release();
}

}  // namespace varnick::python
