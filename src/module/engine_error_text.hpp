// How the module words the engine's errors. Plain C++: no interpreter
// object here.
#pragma once

#include <string>

#include "varnick/error.hpp"

namespace varnick::python {

// The text calculate_diff_infos has always given: "Can't open file: PATH",
// "Can't read file: PATH", "block_size must be 0 or between 1 and ...".
std::string diff_message(const Error& error);

// One line with the system's reason, for the module's other functions:
// "cannot open 'x': No such file or directory".
std::string error_reason(const Error& error);

}  // namespace varnick::python
