#include "varnick/making/hashing_input.hpp"

#include <cerrno>

namespace varnick::delta {

HashingInput::HashingInput(Input& inner) : inner_(inner), hash_(inner.size_hint() >= kHashOnAThreadFrom) {
  name_ = inner.name();
  if (!inner.is_open()) {
    const Error error = inner.open_error();
    set_open_failure(error.kind, error.error_number);
  }
}

std::size_t HashingInput::read_at(void* buffer, std::size_t length, std::uint64_t offset) noexcept {
  const std::size_t n = inner_.read_at(buffer, length, offset);
  if (inner_.read_failed()) set_read_failure(inner_.read_error().error_number);
  // The part of these bytes that extends the hashed prefix, if they touch it.
  if (offset <= hashed_ && offset + n > hashed_) {
    const auto skip = static_cast<std::size_t>(hashed_ - offset);
    // With the SHA-256 set up, an update cannot fail: OpenSSL's fails only
    // on a context that was never initialised.
    try {
      hash_.update(std::span(static_cast<const std::uint8_t*>(buffer) + skip, n - skip));
    } catch (...) {
      set_read_failure(EIO);
      return 0;
    }
    hashed_ = offset + n;
  }
  if (offset <= hashed_ && n < length && !inner_.read_failed() && offset + n == hashed_) read_to_end_ = true;
  return n;
}

Sha256Digest HashingInput::finish() { return hash_.finish(); }

}  // namespace varnick::delta
