// Byte strings, SHA-256 and the documented example delta, for the delta
// layer's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "delta_codec.hpp"
#include "sha256.hpp"

namespace varnick::delta::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes cut_to(const Bytes& bytes, std::size_t length) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
}

inline Sha256Digest sha256_of(const Bytes& bytes) {
  Sha256 hash;
  hash.update(bytes.data(), bytes.size());
  return hash.finish();
}

inline Bytes varint(std::uint64_t value) {
  Bytes out;
  append_varint(out, value);
  return out;
}

// The header of docs/delta-format.md's example, built field by field.
inline const Bytes kSource = bytes_of("0123456789ABCDEF");
inline const Bytes kTarget = bytes_of("xx23456789yy");

inline Bytes header_bytes(std::uint64_t count = 3, std::uint64_t version = 1, std::uint64_t block = 4,
                          const Bytes& source = kSource, const Bytes& target = kTarget) {
  const Sha256Digest s = sha256_of(source), t = sha256_of(target);
  return bytes_of("VNKDELTA") + varint(version) + varint(block) + varint(source.size()) + Bytes(s.begin(), s.end()) +
         varint(target.size()) + Bytes(t.begin(), t.end()) + varint(count);
}

// new data "xx", a copy of 8 bytes from source offset 2, new data "yy".
inline const Bytes kRecords = {0x01, 0x02, 'x', 'x', 0x00, 0x02, 0x08, 0x01, 0x02, 'y', 'y'};
inline Bytes example_delta() { return header_bytes() + kRecords; }

}  // namespace varnick::delta::testing
