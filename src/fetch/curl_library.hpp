// libcurl found where the command runs rather than linked into it: the
// command and the module open the system's libcurl.so.4 on first use of
// fetch, so that no other command pays for loading libcurl and the
// libraries it needs (7 ms of every start, measured in CMakeLists.txt; the
// release wheels could not link it anyway, see tools/build_wheels.sh), and
// the rest of varnick works on a machine without it.
//
// Built with VARNICK_FETCH_LOADS_LIBCURL, curl_library.cpp also defines the
// curl_* functions http_client.cpp calls, each forwarding to the function of
// the same name in the opened library, so that the HTTP client reads the same
// whichever way libcurl came in. Built without it, libcurl is linked as usual
// and curl_library_unavailable() never complains.
#pragma once

#include <initializer_list>
#include <string>

namespace varnick::fetch {

// Opens libcurl once, on the first call (thread-safe), and returns what
// keeps fetch from working, as one line without the program's name: the
// library is missing, or older than 7.66 (lacking curl_multi_poll). Empty
// when fetch can go ahead. Costs one dlopen and a few dozen dlsym the first
// time, nothing after.
std::string curl_library_unavailable();

namespace internal {

// Exposed for the tests: tries each name in turn with dlopen and resolves
// every function fetch calls from the first that opens, closing it again.
// Returns what curl_library_unavailable() would say of those names.
std::string try_curl_library(std::initializer_list<const char*> names);

}  // namespace internal

}  // namespace varnick::fetch
