// The delta functions' arguments, checked with the lock held before any
// file is touched: paths as calculate_diff_infos takes them (str, bytes,
// os.PathLike, encoded as os.fsencode does), a delta or signature given as
// a path or an open binary file object, the level, the block length and the
// progress callable. Each check returns false with TypeError or ValueError
// set. Include after Python.h.
#pragma once

#include <cstdint>
#include <string>

#include "python_streams.hpp"

namespace varnick::python {

// Lock held: `object` as a file system path.
bool take_path(PyObject* object, std::string& path);

// A delta or a signature: a path, or a file object (borrowed).
struct StreamArgument {
  std::string path;
  PyObject* file = nullptr;
  bool is_file() const noexcept { return file != nullptr; }
};

// Lock held: a path when `object` is str, bytes or os.PathLike, else a file
// object checked for `direction`.
bool take_stream(PyObject* object, Direction direction, const char* name, StreamArgument& stream);

bool check_level(int level);
bool check_block_size(int block_size);
// None, or a callable.
bool check_progress(PyObject* progress);

}  // namespace varnick::python
