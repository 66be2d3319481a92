// The one error type of the engine: what went wrong, the system's error
// number when there is one, and the input it concerns. The engine says no
// words: the module and the command each word an Error their own way.
#pragma once

#include <cstdint>
#include <string>

namespace varnick {

enum class ErrorKind : int {
  bad_block_size,    // outside 0 (choose) and 1..kMaxBlockSize
  cannot_open,       // the input's open failed; error_number says why
  not_regular_file,  // opened, but not something the engine reads (a directory)
  cannot_read,       // a read failed part-way; error_number says why
  out_of_memory,
  too_many_blocks,   // the source has more distinct blocks than the index numbers
  cancelled,         // the caller's cancellation flag was raised
};

struct Error {
  ErrorKind kind = ErrorKind::cannot_open;
  int error_number = 0;  // errno, 0 when the system gave none
  std::string path;      // the input's name, empty when no input is concerned
  // For out_of_memory found before the work began: what the comparison
  // would need, what the process may take, and the smallest block length
  // (a power of two) that would fit; 0 when not known.
  std::uint64_t needed_bytes = 0;
  std::uint64_t available_bytes = 0;
  std::int32_t fitting_block_size = 0;
};

}  // namespace varnick
