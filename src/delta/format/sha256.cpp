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

// OpenSSL learns the processor's extensions (SHA-NI, AVX2) in
// OPENSSL_cpuid_setup, which its x86 assembly calls from the .init section.
// A static libcrypto linked by a toolchain that runs no .init code (zig's,
// which builds the wheels) never calls it, and every digest then takes the
// plain integer path: SHA-256 at 0.29 GB/s instead of 1.16 GB/s here, the
// wheel's `patch` of 512 MiB at 3.75 s of CPU instead of 1.03 s. The shared
// libcrypto runs it itself and does not export it, so the weak reference is
// null there; where it is linked in, a second call returns at once.
extern "C" void OPENSSL_cpuid_setup(void) __attribute__((weak));

namespace varnick::delta {

namespace {

void probe_processor_once() {
  static const bool probed = [] {
    if (OPENSSL_cpuid_setup != nullptr) OPENSSL_cpuid_setup();
    return true;
  }();
  (void)probed;
}

}  // namespace

struct Sha256::Context {
  SHA256_CTX state;
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  probe_processor_once();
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
