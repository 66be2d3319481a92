// An Input that passes another through and computes the SHA-256 of its bytes
// as they go by, so that a delta's digests come from the very bytes the
// comparison read, in the same pass. Only reads that continue where the
// hashed bytes end are hashed: the engine reads each input front to back
// once, then makes a few positioned reads that are left out. A large input
// is hashed on a thread of its own, beside the engine's work.
#pragma once

#include <cstdint>
#include <optional>

#include "varnick/format/background_sha256.hpp"
#include "varnick/format/sha256.hpp"
#include "varnick/engine.hpp"

namespace varnick::delta {

class HashingInput final : public Input {
 public:
  // `inner` must outlive this input; its name and open state are taken over.
  explicit HashingInput(Input& inner);

  std::uint64_t size_hint() const noexcept override { return inner_.size_hint(); }
  std::size_t read_at(void* buffer, std::size_t length, std::uint64_t offset) noexcept override;
  // Reads the engine makes again, from any thread, pass by the hash.
  std::size_t read_shared(void* buffer, std::size_t length, std::uint64_t offset) const noexcept override {
    return inner_.read_shared(buffer, length, offset);
  }
  bool shares_reads() const noexcept override { return inner_.shares_reads(); }

  // The count of bytes hashed: the input's length once it was read to its end.
  std::uint64_t hashed_bytes() const noexcept { return hashed_; }
  // True once a front-to-back read came up short without an error: every
  // byte up to the end was hashed.
  bool read_to_end() const noexcept { return read_to_end_; }
  // The digest of the hashed bytes; call once, after the reads.
  Sha256Digest finish();

 private:
  Input& inner_;
  BackgroundSha256 hash_;
  std::uint64_t hashed_ = 0;
  bool read_to_end_ = false;
};

}  // namespace varnick::delta
