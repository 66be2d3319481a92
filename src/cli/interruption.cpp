#include "interruption.hpp"

#include <unistd.h>

#include <cerrno>

#include "exit_status.hpp"
#include "varnick/files/temporary_registry.hpp"

namespace varnick::cli {

namespace {

std::atomic<bool> cancel{false};
volatile std::sig_atomic_t first_signal = 0;
static_assert(std::atomic<bool>::is_always_lock_free, "a handler may touch only lock-free atomics");

// Only async-signal-safe work: atomics, unlink, _exit. Linux hands a
// signal sent to the process to its main thread unless that thread blocks
// it, so a call the command waits in (a write to a full pipe) is
// interrupted and sees the flag.
void on_signal(int signal_number) {
  const int saved_errno = errno;
  if (first_signal != 0) {
    delta::remove_registered_temporaries();
    ::_exit(exit_status_for_signal(first_signal));
  }
  first_signal = signal_number;
  cancel.store(true, std::memory_order_relaxed);
  errno = saved_errno;
}

}  // namespace

InterruptionHandlers::InterruptionHandlers() {
  struct sigaction action = {};
  action.sa_handler = &on_signal;
  sigemptyset(&action.sa_mask);
  for (int signal_number : kSignals) sigaddset(&action.sa_mask, signal_number);
  // No SA_RESTART: a read or write that waits (a pipe) returns EINTR, and
  // the caller looks at the flag.
  action.sa_flags = 0;
  for (int i = 0; i < 3; ++i) {
    if (::sigaction(kSignals[i], nullptr, &previous_[i]) != 0 || previous_[i].sa_handler == SIG_IGN) continue;
    installed_[i] = ::sigaction(kSignals[i], &action, nullptr) == 0;
  }
}

InterruptionHandlers::~InterruptionHandlers() {
  for (int i = 0; i < 3; ++i) {
    if (installed_[i]) ::sigaction(kSignals[i], &previous_[i], nullptr);
  }
}

const std::atomic<bool>* InterruptionHandlers::cancel_flag() noexcept { return &cancel; }

int InterruptionHandlers::received() noexcept { return first_signal; }

}  // namespace varnick::cli
