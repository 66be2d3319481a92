// SHA-256 through OpenSSL, for checking rebuilt files.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace varnick::delta {

using Sha256Digest = std::array<std::uint8_t, 32>;

// An incremental SHA-256. Throws std::runtime_error if OpenSSL cannot set it
// up (no SHA-256 available), std::bad_alloc when memory runs out.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t length);
  Sha256Digest finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

std::string to_hex(const Sha256Digest& digest);

}  // namespace varnick::delta
