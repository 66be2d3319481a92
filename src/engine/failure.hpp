// How a stage gives up: it throws a Failure carrying the engine's Error, and
// compute_diff, the only place that catches, hands that Error to the caller.
#pragma once

#include <atomic>
#include <exception>
#include <utility>

#include "varnick/engine.hpp"

namespace varnick {

class Failure : public std::exception {
 public:
  explicit Failure(Error error) noexcept : error_(std::move(error)) {}
  const char* what() const noexcept override { return "varnick engine failure"; }
  const Error& error() const noexcept { return error_; }

 private:
  Error error_;
};

// Allocates this thread's exception state now, if it has none yet: the
// first exception thrown on a thread needs it, and a library loaded at run
// time (this engine inside Python) allocates it on first use, so that under
// exhausted memory that first throw would abort the process instead. Called
// at each entry point, while memory is still there. (Through a volatile:
// std::uncaught_exceptions is declared pure, and a call whose result goes
// nowhere is left out.)
inline void touch_exception_state() noexcept {
  [[maybe_unused]] const volatile int touched = std::uncaught_exceptions();
}

// A checkpoint of a long walk: gives the caller its checkpoint, then stops
// the comparison (a Failure of kind cancelled) once the cancellation flag is
// raised. (The layers above stop with their own delta::check_cancelled.)
inline void reach_checkpoint(const DiffOptions& options) {
  if (options.checkpoint != nullptr && options.checkpoint->reached != nullptr) {
    options.checkpoint->reached(options.checkpoint->context);
  }
  if (options.cancel != nullptr && options.cancel->load(std::memory_order_relaxed)) {
    throw Failure(Error{ErrorKind::cancelled, 0, {}});
  }
}

}  // namespace varnick
