// What the writing commands share: an output named on the command line (a
// file replaced atomically, or standard output for '-'), refused when it is
// one of the inputs.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "atomic_output.hpp"
#include "descriptor_stream.hpp"
#include "file_identity.hpp"
#include "input_files.hpp"
#include "varnick/input.hpp"

namespace varnick::cli {

// The output `name` of a command that writes `what` ("a delta"): nothing for
// standard output ('-'), which must not be a terminal nor one of `inputs`;
// else the plan of a file that is none of them.
std::optional<delta::OutputPlan> plan_output(const std::string& name, const char* what,
                                             const std::vector<delta::FileId>& inputs);

// Opening and watching the inputs is the delta layer's, shared with the
// Python module.
using delta::open_stream;
using delta::UnchangedCheck;

}  // namespace varnick::cli
