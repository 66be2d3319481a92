#include "standard_output.hpp"

#include <unistd.h>

#include "interruption.hpp"

namespace varnick::cli {

StandardOutput::StandardOutput() : sink_(STDOUT_FILENO, "", InterruptionHandlers::cancel_flag()) {}

}  // namespace varnick::cli
