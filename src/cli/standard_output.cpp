#include "standard_output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "interruption.hpp"

namespace varnick::cli {

namespace {

bool closed_at_start[3] = {};

}  // namespace

void hold_closed_standard_descriptors() noexcept {
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    closed_at_start[fd] = true;
    // The lowest free number: this one, as the lower ones are taken.
    const int held = ::open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) | O_NOCTTY);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

bool standard_descriptor_was_closed(int fd) noexcept { return fd >= 0 && fd < 3 && closed_at_start[fd]; }

StandardOutput::StandardOutput() : sink_(STDOUT_FILENO, "", InterruptionHandlers::cancel_flag()) {}

}  // namespace varnick::cli
