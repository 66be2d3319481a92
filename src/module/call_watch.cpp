#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "call_watch.hpp"

#include "varnick/format/delta_errors.hpp"

namespace varnick::python {

CallWatch::CallWatch(PyObject* progress, bool main_thread) noexcept
    : progress_callable_(progress == Py_None ? nullptr : progress), main_thread_(main_thread) {
  checkpoint_.reached = &CallWatch::reached;
  checkpoint_.context = this;
  scan_progress_.report = &CallWatch::scanned;
  scan_progress_.context = this;
}

void CallWatch::tick() noexcept {
  if (std::this_thread::get_id() != owner_ || cancel_.load(std::memory_order_relaxed)) return;
  if (!main_thread_ && progress_callable_ == nullptr) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_ < kInterval) return;
  last_ = now;
  with_lock([this] { return look_around(); });
}

bool CallWatch::look_around() noexcept {
  if (main_thread_ && PyErr_CheckSignals() != 0) return false;
  if (progress_callable_ == nullptr) return true;
  const std::uint64_t done = done_.load(std::memory_order_relaxed);
  const std::uint64_t total = total_.load(std::memory_order_relaxed);
  if (done == reported_done_ && total == reported_total_) return true;
  reported_done_ = done;
  reported_total_ = total;
  const OwnedRef result(PyObject_CallFunction(progress_callable_, "KK", static_cast<unsigned long long>(done),
                                              static_cast<unsigned long long>(total)));
  return static_cast<bool>(result);
}

void CallWatch::keep_error() noexcept {
  cancel_.store(true, std::memory_order_relaxed);
  if (error_type_) {
    PyErr_Clear();  // a consequence of the first
    return;
  }
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  error_type_ = OwnedRef(type);
  error_value_ = OwnedRef(value);
  error_traceback_ = OwnedRef(traceback);
}

bool CallWatch::restore_error() noexcept {
  if (!error_type_) return false;
  PyErr_Restore(error_type_.release(), error_value_.release(), error_traceback_.release());
  return true;
}

void CallWatch::finish_progress(std::uint64_t total) {
  if (progress_callable_ == nullptr || (reported_done_ == total && reported_total_ == total)) return;
  const bool done = with_lock([&] {
    const OwnedRef result(PyObject_CallFunction(progress_callable_, "KK", static_cast<unsigned long long>(total),
                                                static_cast<unsigned long long>(total)));
    return static_cast<bool>(result);
  });
  if (!done) throw delta::Cancelled();
}

}  // namespace varnick::python
