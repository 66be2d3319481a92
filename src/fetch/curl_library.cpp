#include "curl_library.hpp"

#include <dlfcn.h>

#include <cstdarg>
#include <cstring>

// CURLOPT_PROTOCOLS, the form libcurl before 7.85 understands, is marked
// deprecated by newer headers; only this file names it.
#define CURL_DISABLE_DEPRECATION
#include <curl/curl.h>

namespace varnick::fetch {
namespace {

// Every libcurl function fetch calls with fixed arguments: its result type,
// name, parameters, arguments, and what its stand-in returns when libcurl
// could not be opened (never reached from the command, which asks
// curl_library_unavailable() first). A new call in http_client.cpp needs
// its line here, or the wheel build's link names the missing symbol.
#define VARNICK_CURL_FUNCTIONS(X)                                                                             \
  X(CURLcode, curl_global_init, (long flags), (flags), CURLE_FAILED_INIT)                                   \
  X(const char*, curl_easy_strerror, (CURLcode code), (code), library().problem.c_str())                    \
  X(CURL*, curl_easy_init, (void), (), nullptr)                                                             \
  X(void, curl_easy_cleanup, (CURL * easy), (easy), void())                                                 \
  X(CURLM*, curl_multi_init, (void), (), nullptr)                                                           \
  X(CURLMcode, curl_multi_cleanup, (CURLM * multi), (multi), CURLM_BAD_HANDLE)                              \
  X(CURLMcode, curl_multi_add_handle, (CURLM * multi, CURL* easy), (multi, easy), CURLM_BAD_HANDLE)         \
  X(CURLMcode, curl_multi_remove_handle, (CURLM * multi, CURL* easy), (multi, easy), CURLM_BAD_HANDLE)      \
  X(CURLMcode, curl_multi_perform, (CURLM * multi, int* running), (multi, running), CURLM_BAD_HANDLE)       \
  X(CURLMcode, curl_multi_poll,                                                                             \
    (CURLM * multi, struct curl_waitfd* extra, unsigned extra_count, int timeout_ms, int* ready),           \
    (multi, extra, extra_count, timeout_ms, ready), CURLM_BAD_HANDLE)                                       \
  X(CURLMsg*, curl_multi_info_read, (CURLM * multi, int* left), (multi, left), nullptr)                     \
  X(const char*, curl_multi_strerror, (CURLMcode code), (code), library().problem.c_str())                  \
  X(struct curl_slist*, curl_slist_append, (struct curl_slist * list, const char* text), (list, text),      \
    nullptr)                                                                                                \
  X(void, curl_slist_free_all, (struct curl_slist * list), (list), void())

// The functions that take one argument of a type their option decides.
#define VARNICK_CURL_VARIADIC_FUNCTIONS(X)                  \
  X(CURLcode, curl_easy_setopt, (CURL*, CURLoption, ...))   \
  X(CURLcode, curl_easy_getinfo, (CURL*, CURLINFO, ...))    \
  X(CURLMcode, curl_multi_setopt, (CURLM*, CURLMoption, ...))

struct CurlFunctions {
#define VARNICK_CURL_POINTER(type, name, parameters, ...) type(*name) parameters = nullptr;
  VARNICK_CURL_FUNCTIONS(VARNICK_CURL_POINTER)
  VARNICK_CURL_VARIADIC_FUNCTIONS(VARNICK_CURL_POINTER)
#undef VARNICK_CURL_POINTER
};

struct CurlLibrary {
  void* handle = nullptr;
  CurlFunctions functions;
  std::string problem;  // empty once every function is resolved
};

// libcurl.so.4 is the library of every distribution's libcurl package
// (ABI 4 since 7.16, 2006). Debian and Ubuntu also ship the same API built
// over GnuTLS as libcurl-gnutls.so.4, installed with git and many desktop
// programs where libcurl4 may be absent.
constexpr std::initializer_list<const char*> kLibraryNames = {"libcurl.so.4", "libcurl-gnutls.so.4"};

CurlLibrary open_curl_library(std::initializer_list<const char*> names) {
  CurlLibrary library;
  const char* opened = nullptr;
  for (const char* name : names) {
    library.handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (library.handle != nullptr) {
      opened = name;
      break;
    }
  }
  if (library.handle == nullptr) {
    library.problem =
        "fetch needs libcurl (libcurl.so.4), which this system lacks; install curl's library "
        "(libcurl4 on Debian and Ubuntu, libcurl on Fedora)";
    return library;
  }
  const char* missing = nullptr;
  // A function pointer from dlsym's void*: what POSIX guarantees to work.
#define VARNICK_CURL_RESOLVE(type, name, ...)                                          \
  if (void* symbol = ::dlsym(library.handle, #name); symbol != nullptr) {              \
    library.functions.name = reinterpret_cast<decltype(library.functions.name)>(symbol); \
  } else if (missing == nullptr) {                                                     \
    missing = #name;                                                                   \
  }
  VARNICK_CURL_FUNCTIONS(VARNICK_CURL_RESOLVE)
  VARNICK_CURL_VARIADIC_FUNCTIONS(VARNICK_CURL_RESOLVE)
#undef VARNICK_CURL_RESOLVE
  if (missing != nullptr) {
    // curl_multi_poll, the newest of them, came with 7.66 (2019).
    library.problem = std::string("fetch needs libcurl 7.66 or newer; this system's ") + opened + " lacks " + missing;
    ::dlclose(library.handle);
    library.handle = nullptr;
    library.functions = CurlFunctions{};
  }
  return library;
}

[[maybe_unused]] const CurlLibrary& library() {
  // Opened once for the life of the process and never closed: libcurl keeps
  // global state (its TLS library's) that outlives any one transfer.
  static const CurlLibrary opened = open_curl_library(kLibraryNames);
  return opened;
}

}  // namespace

std::string curl_library_unavailable() {
#ifdef VARNICK_FETCH_LOADS_LIBCURL
  return library().problem;
#else
  return {};
#endif
}

namespace internal {

std::string try_curl_library(std::initializer_list<const char*> names) {
  CurlLibrary tried = open_curl_library(names);
  if (tried.handle != nullptr) ::dlclose(tried.handle);
  return tried.problem;
}

}  // namespace internal

#ifdef VARNICK_FETCH_LOADS_LIBCURL
namespace {

#if LIBCURL_VERSION_NUM >= 0x075500
// libcurl before 7.85 takes the protocols as a bitmask only; fetch names
// nothing but http and https. False for any other name.
bool protocol_mask(const char* list, long& mask) {
  mask = 0;
  while (*list != '\0') {
    const char* end = std::strchr(list, ',');
    const std::size_t length = end != nullptr ? static_cast<std::size_t>(end - list) : std::strlen(list);
    if (length == 4 && ::strncasecmp(list, "http", 4) == 0) {
      mask |= CURLPROTO_HTTP;
    } else if (length == 5 && ::strncasecmp(list, "https", 5) == 0) {
      mask |= CURLPROTO_HTTPS;
    } else {
      return false;
    }
    list += length;
    if (*list == ',') ++list;
  }
  return mask != 0;
}
#endif

// Reads the one argument after an option as the type its number says
// (libcurl reads it the same way) and hands it on.
template <class Result, class Handle, class Option>
Result forward_option(Result (*set)(Handle*, Option, ...), Handle* handle, Option option, std::va_list arguments) {
  const int number = static_cast<int>(option);
  if (number < CURLOPTTYPE_OBJECTPOINT) return set(handle, option, va_arg(arguments, long));
  if (number < CURLOPTTYPE_FUNCTIONPOINT) return set(handle, option, va_arg(arguments, void*));
  if (number < CURLOPTTYPE_OFF_T) return set(handle, option, va_arg(arguments, void (*)()));
#ifdef CURLOPTTYPE_BLOB
  if (number < CURLOPTTYPE_BLOB) return set(handle, option, va_arg(arguments, curl_off_t));
  return set(handle, option, va_arg(arguments, void*));
#else
  // Headers before 7.71 have no blob options: everything past here is an off_t.
  return set(handle, option, va_arg(arguments, curl_off_t));
#endif
}

}  // namespace
}  // namespace varnick::fetch

// The curl_* functions, as curl/curl.h declares them, each forwarding to the
// opened library's own. Hidden like every symbol of ours, so the library's
// internal calls still reach its own functions.
using varnick::fetch::library;
#if LIBCURL_VERSION_NUM >= 0x075500
using varnick::fetch::protocol_mask;
#endif

// curl/curl.h puts an enum before each "...", which clang flags in va_start
// as undergoing promotion; libcurl reads its own arguments after the same
// enum, and every ABI passes the enum as the int it promotes to.
#pragma GCC diagnostic ignored "-Wvarargs"

extern "C" {

#define VARNICK_CURL_FORWARD(type, name, parameters, arguments, fallback) \
  type name parameters {                                                  \
    if (const auto function = library().functions.name) return function arguments; \
    return fallback;                                                      \
  }
VARNICK_CURL_FUNCTIONS(VARNICK_CURL_FORWARD)
#undef VARNICK_CURL_FORWARD

CURLcode curl_easy_setopt(CURL* easy, CURLoption option, ...) {
  const auto set = library().functions.curl_easy_setopt;
  if (set == nullptr) return CURLE_FAILED_INIT;
  std::va_list arguments;
  va_start(arguments, option);
  CURLcode result;
#if LIBCURL_VERSION_NUM >= 0x075500
  if (option == CURLOPT_PROTOCOLS_STR || option == CURLOPT_REDIR_PROTOCOLS_STR) {
    const char* list = va_arg(arguments, const char*);
    result = set(easy, option, list);
    long mask = 0;
    if (result == CURLE_UNKNOWN_OPTION && protocol_mask(list, mask)) {
      result = set(easy, option == CURLOPT_PROTOCOLS_STR ? CURLOPT_PROTOCOLS : CURLOPT_REDIR_PROTOCOLS, mask);
    }
  } else {
    result = varnick::fetch::forward_option(set, easy, option, arguments);
  }
#else
  // Built against headers older than 7.85, the client sets the protocols
  // by their bits, which every libcurl it can open knows.
  result = varnick::fetch::forward_option(set, easy, option, arguments);
#endif
  va_end(arguments);
  return result;
}

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  const auto set = library().functions.curl_multi_setopt;
  if (set == nullptr) return CURLM_BAD_HANDLE;
  std::va_list arguments;
  va_start(arguments, option);
  const CURLMcode result = varnick::fetch::forward_option(set, multi, option, arguments);
  va_end(arguments);
  return result;
}

// Every CURLINFO takes a pointer to where the answer goes.
CURLcode curl_easy_getinfo(CURL* easy, CURLINFO info, ...) {
  const auto get = library().functions.curl_easy_getinfo;
  if (get == nullptr) return CURLE_FAILED_INIT;
  std::va_list arguments;
  va_start(arguments, info);
  const CURLcode result = get(easy, info, va_arg(arguments, void*));
  va_end(arguments);
  return result;
}

}  // extern "C"
#else
}  // namespace varnick::fetch
#endif
