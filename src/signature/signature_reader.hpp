// Reading a signature file of either version, which is untrusted input: the
// header is checked before anything is sized from it, the blocks are decoded as the engine asks
// for them, a batch at a time, and the trailer and the end are checked last.
// Every problem is a SignatureFormatError naming its byte offset.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "varnick/format/byte_stream.hpp"
#include "signature_format.hpp"
#include "varnick/signature.hpp"

namespace varnick::signature {

class SignatureReader final : public SignatureSource {
 public:
  // Reads and checks the header from `in`, which must outlive the reader.
  // When `in` knows its length, the whole file's length must be the one the
  // header implies. Throws SignatureFormatError, or what `in` throws.
  SignatureReader(ByteSource& in, std::string name);

  const SignatureHeader& header() const noexcept { return header_; }
  std::uint64_t block_count() const noexcept { return blocks_; }

  const std::string& name() const noexcept override { return name_; }
  std::uint32_t block_size() const noexcept override { return header_.block_size; }
  std::uint64_t source_size() const noexcept override { return header_.source_size; }
  std::uint64_t block_count_hint() const noexcept override;
  std::uint32_t digest_bytes() const noexcept override { return header_.digest_bytes; }
  // Never throws: a problem stops the blocks, and rethrow_failure() gives it.
  std::size_t read_blocks(std::span<BlockSignature> out) override;

  // Rethrows what stopped read_blocks, if anything did.
  void rethrow_failure() const;
  // After the last block: reads the source's SHA-256 and checks that nothing
  // follows it. Throws SignatureFormatError, or what stopped the blocks.
  Sha256Digest finish();

 private:
  // Reads exactly `length` bytes, or throws naming `what` was cut short.
  void read_exactly(std::uint8_t* buffer, std::size_t length, const char* what);

  ByteSource& in_;
  std::string name_;
  SignatureHeader header_;
  std::uint64_t blocks_ = 0;
  bool length_checked_ = false;
  std::uint64_t offset_ = 0;     // of the next byte to read
  std::uint64_t delivered_ = 0;  // blocks handed out
  std::vector<std::uint8_t> buffer_;
  std::exception_ptr failure_;
};

}  // namespace varnick::signature
