// The low-level MD5 calls are deprecated in OpenSSL 3.0 but are the cheapest
// route for short inputs: EVP adds a context allocation and a method lookup
// per digest. Pin the API level here, in this one file, so that the rest of
// the build stays free of deprecation warnings.
#define OPENSSL_API_COMPAT 0x10100000L

#include "block_digest.hpp"

#include <openssl/md5.h>

namespace varnick {

void block_digest(const std::uint8_t* data, std::uint32_t length, std::uint8_t out[16]) noexcept {
  MD5_CTX context;
  MD5_Init(&context);
  MD5_Update(&context, data, length);
  MD5_Final(out, &context);
}

}  // namespace varnick
