#include "output_target.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "delta_errors.hpp"

namespace varnick::cli {

std::optional<delta::OutputPlan> plan_output(const std::string& name, const char* what,
                                             const std::vector<delta::FileId>& inputs) {
  if (name != "-") return delta::plan_output(name, inputs);
  if (::isatty(STDOUT_FILENO)) {
    throw delta::FileProblem(std::string("refusing to write ") + what + " to a terminal; redirect standard output",
                             "", "");
  }
  struct stat status;
  if (::fstat(STDOUT_FILENO, &status) == 0) {
    for (const delta::FileId& input : inputs) {
      if (input.same_file(status)) {
        throw delta::FileProblem("refusing to write standard output: it is the same file as " + input.role, "", "");
      }
    }
  }
  return std::nullopt;
}

}  // namespace varnick::cli
