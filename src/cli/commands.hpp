// The commands. Each returns its exit status, or throws what the
// delta layer throws (delta_errors.hpp) for main() to report.
#pragma once

#include <string>

#include "command_line.hpp"
#include "varnick/format/delta_errors.hpp"
#include "varnick/files/input_files.hpp"
#include "varnick/engine.hpp"

namespace varnick::cli {

int run_diff(const CommandLine& line);
int run_delta(const CommandLine& line);
int run_patch(const CommandLine& line);
int run_signature(const CommandLine& line);
int run_fetch(const CommandLine& line);

using delta::identity_of;
using delta::require_open;

}  // namespace varnick::cli
