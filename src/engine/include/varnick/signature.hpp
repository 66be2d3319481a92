// A source described by its blocks alone: for each block, what the index
// needs to find it in a target, and none of the block's bytes. Made where the
// source is (compute_signature), used where the target is (compute_diff over
// a SignatureSource), so that the two files need not share a machine.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "varnick/engine.hpp"

namespace varnick {

// One block of the source, the last one possibly shorter than the block
// length: its weak checksum (the rolling checksum's key), a 16-bit hash of its
// first bytes (block_fingerprint) and its MD5 digest.
struct BlockSignature {
  std::uint32_t weak_hash = 0;
  std::uint16_t fingerprint = 0;
  std::array<std::uint8_t, 16> digest{};
  friend bool operator==(const BlockSignature&, const BlockSignature&) = default;
};

// The fingerprint of a block or window: the top 16 bits of its first four
// bytes (fewer for a shorter one, the missing bytes zero), read as a
// little-endian number, times kFingerprintMultiplier modulo 2^32. A quick
// check before a digest that tells little about the bytes themselves.
inline constexpr std::uint32_t kFingerprintMultiplier = 0x9E3779B1u;
// The formula, on a 32-bit word or a vector of them (the scan's vector
// version keys eight windows at once): `first` becomes its fingerprint.
template <typename Word>
constexpr void fingerprint_of(Word& first) noexcept {
  first = (first * kFingerprintMultiplier) >> 16;
}
inline std::uint16_t block_fingerprint(const std::uint8_t* bytes, std::uint32_t length) noexcept {
  std::uint32_t first = 0;
  if (length >= 4) {
    std::memcpy(&first, bytes, 4);  // one load: this runs once per window scanned
    if constexpr (std::endian::native == std::endian::big) first = __builtin_bswap32(first);
  } else {
    for (std::uint32_t i = 0; i < length; ++i) first |= std::uint32_t{bytes[i]} << (8 * i);
  }
  fingerprint_of(first);
  return static_cast<std::uint16_t>(first);
}

// Receives a source's block signatures in source order, a batch at a time, on
// the thread that called compute_signature.
class SignatureSink {
 public:
  virtual ~SignatureSink() = default;
  virtual void take(std::span<const BlockSignature> blocks) = 0;
  // The source's bytes, as each round reads them, before their blocks are
  // signed: all of them in order, for a sink that also hashes the whole
  // source. They stay as they are until the next call returns, or
  // release_bytes() does, so that a sink may go on reading them on a thread
  // of its own while the blocks are signed; each call and release_bytes()
  // must first be done with the bytes before.
  virtual void source_bytes(std::span<const std::uint8_t> bytes) { static_cast<void>(bytes); }
  // Called once before the bytes go away, whether or not the signature was
  // made.
  virtual void release_bytes() noexcept {}
};

struct SignatureOutcome {
  std::optional<Error> error;   // why it failed; the sink may hold part of it
  std::int32_t block_size = 0;  // the block length used (chosen when 0 was asked)
  std::uint64_t source_size = 0;  // bytes read
  std::uint64_t blocks = 0;       // blocks given to the sink

  bool ok() const noexcept { return !error; }
};

// Reads `source` once, front to back, and gives `sink` the signature of each
// of its blocks of `block_size` bytes (0 chooses, as compute_diff does, from
// the source's size). Errors: bad_block_size before anything is read; a
// source that is not open gives its open_error() (a signature of nothing
// would describe the wrong file); a failed read cannot_read; exhausted memory
// out_of_memory; a raised cancel flag cancelled. What the sink throws passes
// through to the caller.
SignatureOutcome compute_signature(Input& source, std::int32_t block_size, SignatureSink& sink,
                                   const DiffOptions& options = {});

// A signature being read, block after block, in source order.
class SignatureSource {
 public:
  virtual ~SignatureSource() = default;

  // Its name in messages.
  virtual const std::string& name() const noexcept = 0;
  // The block length it was made with, and the size of the source it
  // describes: it holds ceil(source_size / block_size) blocks.
  virtual std::uint32_t block_size() const noexcept = 0;
  virtual std::uint64_t source_size() const noexcept = 0;
  // Blocks it is sure to deliver, for sizing the index up front: all of them
  // when the signature's own length has been checked, fewer when it comes
  // from a pipe and could be lying.
  virtual std::uint64_t block_count_hint() const noexcept = 0;
  // How many of the first bytes of each block's digest it gives, 1 to 16;
  // the others are zero. A window then matches a block when the same first
  // bytes of its MD5 agree: fewer bytes a block make a smaller signature,
  // at odds of a false match that its maker weighed.
  virtual std::uint32_t digest_bytes() const noexcept { return 16; }
  // Fills `out` with the next blocks; returns how many, fewer than asked
  // only after the last block or when the signature cannot be read further
  // (its reader says why).
  virtual std::size_t read_blocks(std::span<BlockSignature> out) = 0;
};

// Compares `target` with the source that `source` describes: the same index
// and scan as the comparison of two inputs, so the same records before the
// boundaries are widened; the widening needs the source's bytes and is left
// out. Errors: bad_block_size for a signature's block length out of range, a
// target that is not open its open_error(), a failing target read
// cannot_read, a signature with fewer blocks than it promised cannot_read
// naming the signature, exhausted memory out_of_memory, too_many_blocks,
// cancelled. Throws nothing.
DiffOutcome compute_diff(SignatureSource& source, Input& target, const DiffOptions& options = {}) noexcept;

// The targets of comparisons with one signature, one after another.
class TargetFeed {
 public:
  virtual ~TargetFeed() = default;
  // The next target, or null when there are no more: asked before the
  // first scan and after each, once all of that scan's records have reached
  // the options' sink.
  virtual Input* next() = 0;
};

// As above, for every target that `targets` gives, the signature indexed
// once for all of them: for 1 GiB's 52,000 blocks an index takes 13-40 ms
// to build, which a caller that scans a file in pieces, or several files
// for the same blocks, would otherwise pay for each. With a sink, every
// target's records reach it in turn; without, the result holds the last
// target's. The first failure stops the rest; none at all: no index built,
// an empty result.
DiffOutcome compute_diff(SignatureSource& source, TargetFeed& targets, const DiffOptions& options = {}) noexcept;

// How many blocks a source of `size` bytes has at `block_size`.
inline std::uint64_t blocks_of(std::uint64_t size, std::uint32_t block_size) noexcept {
  return size / block_size + (size % block_size != 0 ? 1 : 0);
}

}  // namespace varnick
