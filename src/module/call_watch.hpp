// What one call of the delta functions watches while the interpreter lock is
// released: Ctrl-C, the caller's progress callable, and the Python
// exceptions raised by the file objects it reads and writes. The first
// exception raised is kept, the work's cancel flag raised, and the call ends
// with that exception once the work has unwound. Include after Python.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "python_handles.hpp"
#include "varnick/engine.hpp"

namespace varnick::python {

class CallWatch {
 public:
  // At most this often the calling thread takes the lock to run the signal
  // handlers and report progress.
  static constexpr std::chrono::milliseconds kInterval{100};

  // Lock held. `progress` is the caller's callable or None/null, borrowed:
  // the call's arguments outlive the watch. `main_thread` says whether this
  // thread runs the interpreter's signal handlers.
  CallWatch(PyObject* progress, bool main_thread) noexcept;
  ~CallWatch() = default;  // lock held
  CallWatch(const CallWatch&) = delete;
  CallWatch& operator=(const CallWatch&) = delete;

  // For DiffOptions and the delta layer.
  const Checkpoint* checkpoint() const noexcept { return &checkpoint_; }
  const ScanProgress* progress() const noexcept { return &scan_progress_; }
  const std::atomic<bool>* cancel() const noexcept { return &cancel_; }
  // Lock held or not: what progress reports; nothing happens until tick().
  void advance(std::uint64_t done, std::uint64_t total) noexcept {
    done_.store(done, std::memory_order_relaxed);
    total_.store(total, std::memory_order_relaxed);
  }

  // Lock NOT held, any thread: on the calling thread, at most every
  // kInterval, runs the signal handlers and the progress callable; elsewhere
  // nothing.
  void tick() noexcept;

  // Lock NOT held, any thread: runs `work` with the lock held. `work`
  // returns false with a Python exception set, which is kept and cancels
  // the work. Returns false when `work` failed or an earlier call had.
  template <typename Work>
  bool with_lock(Work&& work) noexcept {
    if (cancel_.load(std::memory_order_relaxed)) return false;
    const PyGILState_STATE state = PyGILState_Ensure();
    const bool done = !cancel_.load(std::memory_order_relaxed) && (work() || (keep_error(), false));
    PyGILState_Release(state);
    return done;
  }

  // Lock NOT held, before an output is committed: the last report, (total,
  // total); throws delta::Cancelled when the callable raised.
  void finish_progress(std::uint64_t total);

  // Lock held, once the work has ended: true when an exception was kept; it
  // is then the interpreter's current exception.
  bool restore_error() noexcept;

 private:
  static void reached(void* context) { static_cast<CallWatch*>(context)->tick(); }
  static void scanned(void* context, std::uint64_t done, std::uint64_t total) {
    static_cast<CallWatch*>(context)->advance(done, total);
  }
  // Lock held: the signal handlers and the callable; false with an
  // exception set.
  bool look_around() noexcept;
  // Lock held, a Python exception set: keeps it, unless one is kept already.
  void keep_error() noexcept;

  PyObject* progress_callable_;
  const bool main_thread_;
  const std::thread::id owner_ = std::this_thread::get_id();
  Checkpoint checkpoint_;
  ScanProgress scan_progress_;
  std::atomic<bool> cancel_{false};
  std::atomic<std::uint64_t> done_{0}, total_{0};
  std::uint64_t reported_done_ = UINT64_MAX, reported_total_ = UINT64_MAX;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  OwnedRef error_type_, error_value_, error_traceback_;  // guarded by the lock
};

}  // namespace varnick::python
