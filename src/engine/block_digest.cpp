// The low-level MD5 calls are deprecated in OpenSSL 3.0 but are the cheapest
// route for short inputs: EVP adds a context allocation and a method lookup
// per digest. Pin the API level here, in this one file, so that the rest of
// the build stays free of deprecation warnings.
#define OPENSSL_API_COMPAT 0x10100000L

#include "block_digest.hpp"

#include <openssl/md5.h>

#include <algorithm>

#include "kernels/kernels.hpp"
#include "varnick/input.hpp"

namespace varnick {

void block_digest(const std::uint8_t* data, std::uint32_t length, std::uint8_t out[16]) noexcept {
  MD5_CTX context;
  MD5_Init(&context);
  MD5_Update(&context, data, length);
  MD5_Final(out, &context);
}

void block_digests(const std::uint8_t* const* messages, std::uint32_t length, std::uint32_t count,
                   std::uint8_t (*out)[16]) noexcept {
  kernels().digest_blocks(messages, length, count, out);
}

bool input_digest(const Input& input, std::uint64_t offset, std::uint32_t length, std::uint8_t out[16]) noexcept {
  std::uint8_t piece[1 << 14];
  MD5_CTX context;
  MD5_Init(&context);
  for (std::uint32_t done = 0; done < length;) {
    const auto wanted = std::min<std::uint32_t>(sizeof piece, length - done);
    if (input.read_shared(piece, wanted, offset + done) != wanted) return false;
    MD5_Update(&context, piece, wanted);
    done += wanted;
  }
  MD5_Final(out, &context);
  return true;
}

}  // namespace varnick
