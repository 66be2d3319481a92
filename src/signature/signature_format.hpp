// The signature file's vocabulary: magic, version, the fixed-width fields and
// the reader's error. The layout is documented in docs/signature-format.md
// and is a stable interface.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "varnick/format/delta_errors.hpp"
#include "varnick/format/sha256.hpp"
#include "varnick/signature.hpp"

#include "varnick/format/byte_stream.hpp"

namespace varnick::signature {

using delta::ByteSink;
using delta::ByteSource;
using delta::Sha256Digest;

inline constexpr std::array<std::uint8_t, 8> kMagic = {'V', 'N', 'K', 'S', 'I', 'G', 'N', 'A'};
// Version 1 keeps each block's whole MD5 digest, so that a delta made from
// it is exact; version 2, for fetching, keeps the first bytes of it, as few
// as the file's size allows (fetch_digest_bytes), and leaves the rest to the
// whole file's SHA-256.
inline constexpr std::uint32_t kFormatVersion = 1;
inline constexpr std::uint32_t kFetchFormatVersion = 2;
// Magic, version, block length, source size.
inline constexpr std::size_t kHeaderBytes = 8 + 4 + 4 + 8;
// Version 2 adds the digest length after them, in one byte, and three zero
// bytes.
inline constexpr std::size_t kFetchHeaderBytes = kHeaderBytes + 4;
// Weak checksum, fingerprint, MD5 digest.
inline constexpr std::size_t kBlockBytes = 4 + 2 + 16;
// Of a version 2 block, before its digest's bytes.
inline constexpr std::size_t kBlockKeyBytes = 4 + 2;
// The source's SHA-256, after the last block.
inline constexpr std::size_t kTrailerBytes = 32;
// A version 2 digest's length in bytes: at least 4, whatever the odds say,
// and at most the whole MD5.
inline constexpr std::uint32_t kLeastDigestBytes = 4;
inline constexpr std::uint32_t kMostDigestBytes = 16;

struct SignatureHeader {
  std::uint32_t block_size = 0;
  std::uint64_t source_size = 0;
  std::uint32_t version = kFormatVersion;
  std::uint32_t digest_bytes = kMostDigestBytes;  // of each block's MD5, 16 in version 1
  friend bool operator==(const SignatureHeader&, const SignatureHeader&) = default;

  std::size_t header_bytes() const noexcept { return version == kFormatVersion ? kHeaderBytes : kFetchHeaderBytes; }
  std::size_t block_bytes() const noexcept { return kBlockKeyBytes + digest_bytes; }
};

// Bytes that break the format: a delta::Problem of kind corrupt_signature,
// whose what() names the problem and the byte offset at which it was found.
class SignatureFormatError : public delta::Problem {
 public:
  SignatureFormatError(const std::string& problem, std::uint64_t offset)
      : delta::Problem(delta::ProblemKind::corrupt_signature, problem, offset) {}
  std::uint64_t offset() const noexcept { return *Problem::offset(); }
};

// Little-endian fields, whatever the machine.
template <class Number>
void put_le(std::uint8_t* out, Number value) noexcept {
  for (std::size_t i = 0; i < sizeof(Number); ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
template <class Number>
Number get_le(const std::uint8_t* in) noexcept {
  Number value = 0;
  for (std::size_t i = 0; i < sizeof(Number); ++i) value |= static_cast<Number>(Number{in[i]} << (8 * i));
  return value;
}

// A block's record: its weak checksum, fingerprint and the first
// `digest_bytes` bytes of its digest. Decoded, the digest's other bytes are
// zero, as the index compares them (BlockSignature).
inline void encode_block(const BlockSignature& block, std::uint8_t* out, std::uint32_t digest_bytes = 16) noexcept {
  put_le(out, block.weak_hash);
  put_le(out + 4, block.fingerprint);
  for (std::size_t i = 0; i < digest_bytes; ++i) out[6 + i] = block.digest[i];
}
inline BlockSignature decode_block(const std::uint8_t* in, std::uint32_t digest_bytes = 16) noexcept {
  BlockSignature block;
  block.weak_hash = get_le<std::uint32_t>(in);
  block.fingerprint = get_le<std::uint16_t>(in + 4);
  for (std::size_t i = 0; i < digest_bytes; ++i) block.digest[i] = in[6 + i];
  return block;
}

}  // namespace varnick::signature
