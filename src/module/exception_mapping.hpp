// The one place where the delta layer's C++ exceptions become Python's:
// DeltaError (a ValueError, with the byte offset as .offset) for a malformed
// delta or signature, WrongSourceError (a DeltaError) for a delta applied to
// a source it was not made from, OSError and its subclasses, by errno, with
// the file's name as .filename, MemoryError, and ValueError for arguments
// the engine refuses; FetchError (an OSError, with .status and .url) for a
// fetch's failures on the network's side. Include after Python.h.
#pragma once

#include <string>

#include "varnick/error.hpp"

namespace varnick::python {

// Lock held, at import: makes the three exception types and adds them to
// `module`; false with an exception set.
bool add_exception_types(PyObject* module);

// Lock held: varnick.FetchError (an OSError) with `message` as its text,
// `url` as .url and `status` as .status (None when 0: no HTTP status).
// Returns null.
PyObject* raise_fetch_error(const std::string& message, const std::string& url, long status);

// Lock held: MemoryError for an engine's out_of_memory; one found before
// the work began says how much the comparison would have taken. Returns null.
PyObject* raise_out_of_memory(const Error& error);

// How a message names the delta or signature: its path, or empty for bytes
// in memory or a file object.
struct StreamNames {
  std::string delta;
  std::string signature;
};

// Lock held, inside a catch block: sets the Python exception for the C++
// exception being handled and returns null.
PyObject* raise_current_exception(const StreamNames& names);

}  // namespace varnick::python
