// The module's functions, as its method table lists them. Include after
// Python.h.
#pragma once

#include <cstdlib>

#include "varnick/engine.hpp"

namespace varnick::python {

// The thread that runs the interpreter's signal handlers; set at import.
extern unsigned long main_thread_ident;
inline bool on_main_thread() noexcept { return PyThread_get_thread_ident() == main_thread_ident; }

// The one setting of the module, VARNICK_THREADS, read at each call with the
// lock held: the threads a call's comparison and compression may use, 0 for
// one per CPU.
inline unsigned thread_count_setting() noexcept {
  return varnick::thread_count_setting(std::getenv("VARNICK_THREADS"));
}

// diff_function.cpp. Lock held, at import: the record keys; false with an
// exception set.
bool prepare_diff_function();
PyObject* calculate_diff_infos(PyObject* module, PyObject* args);

// delta_functions.cpp: over buffers in memory,
PyObject* delta_of_buffers(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* patch_of_buffers(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* signature_of_buffer(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* delta_from_signature_of_buffers(PyObject* module, PyObject* args, PyObject* kwargs);
// and over files and file objects.
PyObject* file_delta(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* file_patch(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* file_signature(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* file_delta_from_signature(PyObject* module, PyObject* args, PyObject* kwargs);

// fetch_function.cpp: a file updated from a web server; NotImplementedError
// in a module built without libcurl.
PyObject* fetch_file(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace varnick::python
