#include "varnick/format/delta_errors.hpp"

#include <cstring>

namespace varnick::delta {

SystemProblem system_problem(const std::string& action, const std::string& path, int error_number) {
  const std::string reason = error_number > 0 ? std::strerror(error_number) : "unknown error";
  return SystemProblem(path.empty() ? action : action + " ", path, ": " + reason, error_number);
}

}  // namespace varnick::delta
