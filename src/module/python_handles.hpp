// Small RAII helpers for the C API boundary. Include after Python.h.
#pragma once

#include <utility>

namespace varnick::python {

// Owns one strong reference; releases it when destroyed.
class OwnedRef {
 public:
  OwnedRef() noexcept = default;
  explicit OwnedRef(PyObject* object) noexcept : object_(object) {}
  ~OwnedRef() { Py_XDECREF(object_); }
  OwnedRef(const OwnedRef&) = delete;
  OwnedRef& operator=(const OwnedRef&) = delete;
  OwnedRef(OwnedRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  OwnedRef& operator=(OwnedRef&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(object_);
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  // Hands the reference to a caller or to a call that takes it over.
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }

 private:
  PyObject* object_ = nullptr;
};

// Releases the interpreter lock for its lifetime. Only pure C++ work may run
// inside: no PyObject, no Py* call, no PyMem allocation.
class ReleasedLock {
 public:
  ReleasedLock() noexcept : state_(PyEval_SaveThread()) {}
  ~ReleasedLock() { PyEval_RestoreThread(state_); }
  ReleasedLock(const ReleasedLock&) = delete;
  ReleasedLock& operator=(const ReleasedLock&) = delete;

  // Runs `work` with the lock held for a moment, then releases it again.
  template <typename Work>
  auto with_lock(Work&& work) {
    PyEval_RestoreThread(state_);
    struct Release {
      PyThreadState*& state;
      ~Release() { state = PyEval_SaveThread(); }
    } release{state_};
    return work();
  }

 private:
  PyThreadState* state_;
};

}  // namespace varnick::python
