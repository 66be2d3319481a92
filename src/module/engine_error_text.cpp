#include "engine_error_text.hpp"

#include <cstring>

#include "varnick/block_size.hpp"

namespace varnick::python {

namespace {

std::string system_reason(int error_number) {
  if (error_number > 0) return std::strerror(error_number);
  return "unknown error";
}

}  // namespace

std::string diff_message(const Error& error) {
  switch (error.kind) {
    case ErrorKind::bad_block_size:
      return "block_size must be 0 or between 1 and " + std::to_string(kMaxBlockSize);
    case ErrorKind::cannot_open:
    case ErrorKind::not_regular_file:
      return "Can't open file: " + error.path;
    case ErrorKind::cannot_read:
      return "Can't read file: " + error.path;
    case ErrorKind::out_of_memory:
      return "out of memory";
    case ErrorKind::too_many_blocks:
      return "source has too many distinct blocks to index";
    case ErrorKind::cancelled:
      return "cancelled";
  }
  return "unexpected engine failure";
}

std::string error_reason(const Error& error) {
  switch (error.kind) {
    case ErrorKind::cannot_open:
      return "cannot open '" + error.path + "': " + system_reason(error.error_number);
    case ErrorKind::not_regular_file:
      return "cannot read '" + error.path + "': " +
             (error.error_number > 0 ? system_reason(error.error_number) : std::string("not a regular file"));
    case ErrorKind::cannot_read:
      return "cannot read '" + error.path + "': " + system_reason(error.error_number);
    case ErrorKind::too_many_blocks:
      return "'" + error.path + "' has too many distinct blocks to index; try a larger block_size";
    default:
      return diff_message(error);
  }
}

}  // namespace varnick::python
