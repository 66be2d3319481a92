#include "curl_library.hpp"

#include <gtest/gtest.h>

#include <string>

namespace varnick::fetch {
namespace {

// What a command that opens libcurl at run time says when it is missing or too old,
// worked through dlopen and dlsym as there, on libraries every machine that
// builds fetch has: libcurl itself (as libcurl.so.4 or Debian's GnuTLS
// build of it) and zlib, which libcurl needs and which holds no curl_*.
TEST(CurlLibrary, OpensLibcurlOrSaysWhyNot) {
  struct Case {
    std::initializer_list<const char*> names;
    std::string said;
  };
  const Case kTestCases[] = {
      {{"libcurl.so.4", "libcurl-gnutls.so.4"}, ""},
      {{"libvarnick-absent.so.4", "libvarnick-absent-too.so.4"},
       "fetch needs libcurl (libcurl.so.4), which this system lacks; install curl's library "
       "(libcurl4 on Debian and Ubuntu, libcurl on Fedora)"},
      {{"libvarnick-absent.so.4", "libz.so.1"},
       "fetch needs libcurl 7.66 or newer; this system's libz.so.1 lacks curl_global_init"},
  };
  for (const Case& c : kTestCases) {
    SCOPED_TRACE(*c.names.begin());
    EXPECT_EQ(internal::try_curl_library(c.names), c.said);
  }
}

}  // namespace
}  // namespace varnick::fetch
