#include "varnick/format/sha256.hpp"

#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include <mutex>
#include <new>
#include <stdexcept>

namespace varnick::delta {

struct Sha256::Context {
  EVP_MD_CTX* md = nullptr;
  ~Context() { EVP_MD_CTX_free(md); }
};

namespace {

#if OPENSSL_VERSION_NUMBER >= 0x30000000L
// OpenSSL 3 sets up its default library context on first use; when memory
// runs out meanwhile, it goes on without the lock it could not make and
// crashes in the next call (seen under a 23 MiB address-space limit). A
// context of our own is made and checked, and made again after a failure.
const EVP_MD* sha256_method() {
  static std::mutex mutex;
  static EVP_MD* method = nullptr;
  const std::lock_guard lock(mutex);
  if (method == nullptr) {
    OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
    if (context == nullptr) throw std::bad_alloc();
    method = EVP_MD_fetch(context, "SHA2-256", nullptr);
    if (method == nullptr) {
      OSSL_LIB_CTX_free(context);
      throw std::bad_alloc();
    }
  }
  return method;
}
#else
const EVP_MD* sha256_method() { return EVP_sha256(); }
#endif

}  // namespace

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  const EVP_MD* method = sha256_method();
  context_->md = EVP_MD_CTX_new();
  if (context_->md == nullptr) throw std::bad_alloc();
  if (EVP_DigestInit_ex(context_->md, method, nullptr) != 1) throw std::runtime_error("SHA-256 is not available");
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t length) {
  if (EVP_DigestUpdate(context_->md, data, length) != 1) throw std::runtime_error("SHA-256 update failed");
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest;
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->md, digest.data(), &length) != 1 || length != digest.size()) {
    throw std::runtime_error("SHA-256 failed");
  }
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
