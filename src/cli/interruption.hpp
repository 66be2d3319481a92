// Ctrl-C, kill and a closed terminal while the command works: SIGINT,
// SIGTERM and SIGHUP raise a cancellation flag that the engine and the delta
// layer check as they go, so that the command unwinds, removes its temporary
// file and exits with 128 + the signal's number, as shells expect. A second
// such signal removes the temporary at once and exits without unwinding.
#pragma once

#include <atomic>
#include <csignal>

namespace varnick::cli {

// Installs the handlers for its lifetime (not over signals the command was
// started with ignored, as under nohup); restores the old ones after.
class InterruptionHandlers {
 public:
  InterruptionHandlers();
  ~InterruptionHandlers();
  InterruptionHandlers(const InterruptionHandlers&) = delete;
  InterruptionHandlers& operator=(const InterruptionHandlers&) = delete;

  // Raised by the first signal; for DiffOptions::cancel and the delta layer.
  static const std::atomic<bool>* cancel_flag() noexcept;
  // The first signal's number, 0 while none came.
  static int received() noexcept;

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction previous_[3];
  bool installed_[3] = {};
};

}  // namespace varnick::cli
