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

// Gives the caller its checkpoint, then stops the comparison once the
// cancellation flag is raised.
inline void check_cancelled(const DiffOptions& options) {
  if (options.checkpoint != nullptr && options.checkpoint->reached != nullptr) {
    options.checkpoint->reached(options.checkpoint->context);
  }
  if (options.cancel != nullptr && options.cancel->load(std::memory_order_relaxed)) {
    throw Failure(Error{ErrorKind::cancelled, 0, {}});
  }
}

}  // namespace varnick
