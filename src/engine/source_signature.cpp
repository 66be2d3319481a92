// A source's signature: each block's weak checksum, fingerprint and digest,
// made on all threads a round at a time and handed on in source order.
#include <algorithm>
#include <exception>
#include <new>
#include <vector>

#include "block_digest.hpp"
#include "failure.hpp"
#include "mapped_array.hpp"
#include "parallel_read.hpp"
#include "rolling_checksum.hpp"
#include "thread_pool.hpp"
#include "varnick/signature.hpp"

namespace varnick {

namespace {

// Pieces of about 512 KiB per thread and rounds of at most 256 MiB, as the
// index build reads its source.
constexpr std::uint64_t kPieceBytes = 1 << 19;
constexpr std::uint64_t kMaxRoundBytes = std::uint64_t{1} << 28;

BlockSignature sign_block(const std::uint8_t* block, std::uint32_t size) noexcept {
  BlockSignature signature;
  RollingChecksum checksum;
  checksum.update(block, size);
  signature.weak_hash = checksum.weak_hash();
  signature.fingerprint = block_fingerprint(block, size);
  return signature;
}

// Signs blocks first..last of buffer[0..n), the last one possibly short.
void sign_blocks(const std::uint8_t* buffer, std::size_t n, std::uint32_t length, std::size_t first, std::size_t last,
                 BlockSignature* out) noexcept {
  for_each_block(buffer, n, length, first, last, true,
                 [out](std::size_t i, const std::uint8_t* block, std::uint32_t size, const std::uint8_t* digest) {
                   out[i] = sign_block(block, size);
                   std::copy_n(digest, 16, out[i].digest.begin());
                 });
}

}  // namespace

SignatureOutcome compute_signature(Input& source, std::int32_t block_size, SignatureSink& sink,
                                   const DiffOptions& options) {
  if (block_size == 0) block_size = default_block_size(source.is_open() ? source.size_hint() : 0);
  touch_exception_state();
  SignatureOutcome outcome;
  if (!is_valid_block_size(block_size)) {
    outcome.error = Error{ErrorKind::bad_block_size, 0, {}};
    return outcome;
  }
  outcome.block_size = block_size;
  if (!source.is_open()) {
    outcome.error = source.open_error();
    return outcome;
  }
  const auto length = static_cast<std::uint32_t>(block_size);
  try {
    ThreadPool& pool = ThreadPool::instance();
    const unsigned threads = pool.threads_for(options.threads);
    const std::uint64_t size_hint = source.size_hint();
    const std::uint64_t piece_blocks = std::max<std::uint64_t>(kDigestBatch, kPieceBytes / length);
    const std::uint64_t round_pieces =
        std::max<std::uint64_t>(1, std::min<std::uint64_t>(threads, kMaxRoundBytes / (piece_blocks * length)));
    const std::uint64_t wanted_blocks =
        std::max<std::uint64_t>(1, std::min<std::uint64_t>(piece_blocks * round_pieces, size_hint / length + 1));
    const auto buffer_length = static_cast<std::size_t>(wanted_blocks * length);
    // Two buffers, a round's in each in turn: the sink may still read one
    // round's bytes while the next is read and signed.
    MappedArray<std::uint8_t> buffers[2] = {MappedArray<std::uint8_t>(buffer_length),
                                            MappedArray<std::uint8_t>(size_hint > buffer_length ? buffer_length : 0)};
    std::vector<BlockSignature> signatures(static_cast<std::size_t>(wanted_blocks));
    const ScanProgress* const progress = options.progress;
    struct Release {
      SignatureSink& sink;
      ~Release() { sink.release_bytes(); }
    } release{sink};

    std::uint64_t offset = 0;
    std::size_t round = 0;
    for (bool at_end = false; !at_end; ++round) {
      reach_checkpoint(options);
      MappedArray<std::uint8_t>& buffer = buffers[round % 2];
      if (buffer.size() < buffer_length) buffer.resize(buffer_length);  // a source longer than it said
      const std::size_t n = read_in_parallel(source, buffer.data(), buffer_length, offset, pool, threads);
      if (source.read_failed()) throw Failure(source.read_error());
      at_end = n < buffer_length;
      sink.source_bytes(std::span<const std::uint8_t>(buffer.data(), n));
      const std::size_t blocks = (n + length - 1) / length;
      const std::size_t pieces = (blocks + piece_blocks - 1) / piece_blocks;
      pool.for_each(pieces, threads, [&](std::size_t piece) {
        const std::size_t first = piece * piece_blocks;
        sign_blocks(buffer.data(), n, length, first, std::min<std::size_t>(blocks, first + piece_blocks),
                    signatures.data());
      });
      offset += n;
      if (progress != nullptr && progress->report != nullptr) progress->report(progress->context, offset, size_hint);
      if (blocks > 0) sink.take(std::span<const BlockSignature>(signatures.data(), blocks));
      outcome.blocks += blocks;
    }
    outcome.source_size = offset;
    return outcome;
  } catch (const Failure& failure) {
    try {
      outcome.error = failure.error();
      return outcome;
    } catch (const std::bad_alloc&) {
    }
  } catch (const std::bad_alloc&) {
  }
  outcome.error = Error{ErrorKind::out_of_memory, 0, {}};
  return outcome;
}

}  // namespace varnick
