// The low-level SHA-256 calls, deprecated in OpenSSL 3.0, take no context
// allocation and no method fetch: out of memory, 3.0's fetch may leave a lock
// of its own unmade and then take it (a crash seen under a 23 MiB
// address-space limit), where these cannot fail at all. They run the same
// assembly as EVP's. The API level is pinned here, in this one file, so that
// the rest of the build stays free of deprecation warnings.
#define OPENSSL_API_COMPAT 0x10100000L

#include "varnick/format/sha256.hpp"

#include <openssl/sha.h>

#include <stdexcept>

namespace varnick::delta {

struct Sha256::Context {
  SHA256_CTX state;
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  if (SHA256_Init(&context_->state) != 1) throw std::runtime_error("SHA-256 is not available");
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t length) {
  if (SHA256_Update(&context_->state, data, length) != 1) throw std::runtime_error("SHA-256 update failed");
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest;
  if (SHA256_Final(digest.data(), &context_->state) != 1) throw std::runtime_error("SHA-256 failed");
  return digest;
}

std::string to_hex(const Sha256Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t byte : digest) {
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text;
}

}  // namespace varnick::delta
