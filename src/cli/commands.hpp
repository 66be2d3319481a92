// The commands. Each returns its exit status, or throws what the
// delta layer throws (delta_errors.hpp) for main() to report.
#pragma once

#include <cerrno>
#include <string>

#include "command_line.hpp"
#include "delta_errors.hpp"
#include "file_identity.hpp"
#include "varnick/engine.hpp"

namespace varnick::cli {

int run_diff(const CommandLine& line);
int run_delta(const CommandLine& line);
int run_patch(const CommandLine& line);
int run_signature(const CommandLine& line);
int run_fetch(const CommandLine& line);

// Throws the input's open error unless it is open.
inline void require_open(const FileInput& input) {
  if (!input.is_open()) throw delta::EngineError(input.open_error());
}

// The identity of an open input, for refusing an output that is the same file.
inline delta::FileId identity_of(const FileInput& input, std::string role) {
  const auto stamp = input.stamp();
  if (!stamp) throw delta::EngineError(Error{ErrorKind::cannot_read, errno, input.name()});
  return delta::FileId{stamp->device, stamp->inode, std::move(role)};
}

}  // namespace varnick::cli
