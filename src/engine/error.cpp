#include "varnick/error.hpp"

#include <cstring>

#include "varnick/block_size.hpp"

namespace varnick {

namespace {

std::string system_reason(int error_number) {
  if (error_number > 0) return std::strerror(error_number);
  return "unknown error";
}

}  // namespace

std::string Error::message() const {
  switch (kind) {
    case ErrorKind::bad_block_size:
      return "block_size must be 0 or between 1 and " + std::to_string(kMaxBlockSize);
    case ErrorKind::cannot_open:
    case ErrorKind::not_regular_file:
      return "Can't open file: " + path;
    case ErrorKind::cannot_read:
      return "Can't read file: " + path;
    case ErrorKind::out_of_memory:
      return "out of memory";
    case ErrorKind::too_many_blocks:
      return "source has too many distinct blocks to index";
    case ErrorKind::cancelled:
      return "cancelled";
  }
  return "unexpected engine failure";
}

std::string Error::reason() const {
  switch (kind) {
    case ErrorKind::cannot_open:
      return "cannot open '" + path + "': " + system_reason(error_number);
    case ErrorKind::not_regular_file:
      return "cannot read '" + path + "': " +
             (error_number > 0 ? system_reason(error_number) : std::string("not a regular file"));
    case ErrorKind::cannot_read:
      return "cannot read '" + path + "': " + system_reason(error_number);
    case ErrorKind::too_many_blocks:
      return "'" + path + "' has too many distinct blocks to index; try a larger --block-size";
    default:
      return message();
  }
}

}  // namespace varnick
