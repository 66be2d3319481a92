// The build of a block index, from a source's bytes or from a signature's
// blocks: a builder fills a BlockTable a round at a time, on all threads,
// and hands it over as a finished BlockIndex.
#include <algorithm>
#include <cstring>
#include <vector>

#include "block_index.hpp"
#include "failure.hpp"
#include "parallel_read.hpp"
#include "rolling_checksum.hpp"
#include "thread_pool.hpp"

namespace varnick {

namespace {

// Each thread digests pieces of about 512 KiB: large enough that handing
// them out costs nothing, small enough to stay in the cache while they are
// read and digested. A round holds at most kMaxRoundBytes, and takes two
// pieces a thread only while they are fewer than kRoundPieces (16 MiB), so
// that many threads do not make its buffer larger than one a thread did.
constexpr std::uint64_t kPieceBytes = 1 << 19;
constexpr std::uint64_t kMaxRoundBytes = std::uint64_t{1} << 28;
constexpr std::uint64_t kRoundPieces = 32;
// How far ahead of the insertion the keys' filter words and buckets are
// prefetched, so that their cache misses overlap.
constexpr std::size_t kPrefetchAhead = 16;
// The most blocks the index is sized for up front: 2 GiB of block records.
constexpr std::uint64_t kReserveCap = std::uint64_t{1} << 26;

// What the build keeps of a round's blocks between keying and inserting
// them: each block's key, and beside them, only where digests are made now,
// each block's digest. Kept apart, so that a build whose digests are made
// later holds and touches 8 bytes a block, not 24.
struct BlockDigest {
  std::uint8_t bytes[16];
};
struct RoundKeys {
  std::uint64_t* keys;
  BlockDigest* digests;  // null when the digests are made later
};

// The weak checksum, first bytes and, when `keys` holds digests, digest of
// the blocks first..last of buffer[0..n), the last block possibly short.
void key_blocks(const std::uint8_t* buffer, std::size_t n, std::uint32_t length, std::size_t first,
                std::size_t last, RoundKeys keys) noexcept {
  for_each_block(buffer, n, length, first, last, keys.digests != nullptr,
                 [keys](std::size_t i, const std::uint8_t* block, std::uint32_t size, const std::uint8_t* digest) {
                   RollingChecksum checksum;
                   checksum.update(block, size);
                   keys.keys[i] = key_of(checksum.weak_hash(), window_prefix(block, size));
                   if (digest != nullptr) std::memcpy(keys.digests[i].bytes, digest, 16);
                 });
}

// Per piece of a round, its blocks' numbers in the round grouped by shard,
// and where each shard's group starts.
struct PieceOrder {
  std::vector<std::uint32_t> blocks;
  std::vector<std::uint32_t> start;
};

// Fills a table in rounds, which both builds share: keys for a round of
// blocks (computed from the source's bytes, or read from a signature), each
// piece's blocks sorted by shard, then every shard takes its blocks of all
// pieces in order, so that each shard is filled in ascending offset.
class IndexBuilder {
 public:
  // For rounds of at most `round_blocks` blocks of `length` bytes, in
  // pieces of `piece_blocks`; about `expected_blocks` in all. `source`,
  // null or the input read again for digests made later (see
  // BlockTable::set_source).
  IndexBuilder(std::uint64_t expected_blocks, std::uint32_t length, std::uint64_t round_blocks,
               std::uint64_t piece_blocks, const Input* source, bool fingerprinted, const DiffOptions& options)
      : pool_(ThreadPool::instance()), threads_(pool_.threads_for(options.threads)), length_(length),
        orders_(static_cast<std::size_t>((round_blocks + piece_blocks - 1) / piece_blocks)) {
    table_.reserve(std::min(expected_blocks, kReserveCap), pool_, threads_);
    table_.set_source(source, length, fingerprinted);
  }

  // Blocks whose digests keep only their first `bytes` bytes (a signature's).
  void set_digest_bytes(std::uint32_t bytes) noexcept { table_.set_digest_bytes(bytes); }
  ThreadPool& pool() noexcept { return pool_; }
  unsigned threads() const noexcept { return threads_; }

  // Sorts the keys of blocks first..last of the round by shard, as the
  // round's piece number `piece`.
  void order_piece(const std::uint64_t* keys, std::size_t piece, std::size_t first, std::size_t last) {
    const std::uint32_t shards = table_.shard_count();
    PieceOrder& order = orders_[piece];
    order.start.assign(shards + 1, 0);
    for (std::size_t b = first; b < last; ++b) ++order.start[table_.shard_of(keys[b]) + 1];
    for (std::uint32_t s = 0; s < shards; ++s) order.start[s + 1] += order.start[s];
    order.blocks.resize(last - first);
    std::vector<std::uint32_t> fill(order.start.begin(), order.start.end() - 1);
    for (std::size_t b = first; b < last; ++b) {
      order.blocks[fill[table_.shard_of(keys[b])]++] = static_cast<std::uint32_t>(b);
    }
  }

  // Inserts the round's `blocks` blocks, ordered by order_piece in
  // `pieces` pieces, the first at source `offset`, `n` bytes in all.
  // `bytes` holds those bytes, or is null when they are not at hand (then
  // `keys` carries every block's digest).
  void insert_round(RoundKeys keys, std::size_t blocks, std::size_t pieces, std::uint64_t offset, std::size_t n,
                    const std::uint8_t* bytes) {
    firsts_.resize(blocks);
    table_.begin_round(blocks, offset + n, firsts_.data());
    pool_.for_each(table_.shard_count(), threads_, [&](std::size_t s) {
      BlockTable::EntryBytes nearby;
      nearby.round_bytes = bytes;
      nearby.round_offset = offset;
      nearby.round_length = bytes != nullptr ? n : 0;
      for (std::size_t piece = 0; piece < pieces; ++piece) {
        const PieceOrder& order = orders_[piece];
        const std::uint32_t end = order.start[s + 1];
        for (std::uint32_t i = order.start[s]; i < end; ++i) {
          // The keys (and digests) are read in shard order, at random in
          // the round: each is fetched twice as far ahead as the index entry
          // it leads to.
          if (i + 2 * kPrefetchAhead < end) {
            const std::uint32_t ahead = order.blocks[i + 2 * kPrefetchAhead];
            prefetch_line(&keys.keys[ahead]);
            if (keys.digests != nullptr) prefetch_line(&keys.digests[ahead]);
          }
          if (i + kPrefetchAhead < end) table_.prefetch_insert(keys.keys[order.blocks[i + kPrefetchAhead]]);
          const std::uint32_t b = order.blocks[i];
          const std::size_t start = std::size_t{b} * length_;
          const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(length_, n - start));
          firsts_[b] = table_.insert(static_cast<std::uint32_t>(s), keys.keys[b], offset + start,
                                     bytes != nullptr ? bytes + start : nullptr, size,
                                     keys.digests != nullptr ? keys.digests[b].bytes : nullptr, nearby);
        }
      }
    });
    table_.end_round(firsts_.data(), blocks, n % length_ != 0, pool_, threads_);
  }

  // The index, once every round is in.
  BlockIndex finish() && {
    table_.settle(pool_, threads_);
    return BlockIndex(std::move(table_));
  }

 private:
  BlockTable table_;
  ThreadPool& pool_;
  unsigned threads_;
  std::uint32_t length_;
  std::vector<PieceOrder> orders_;
  std::vector<std::uint8_t> firsts_;  // of the round's blocks, whether each came first with its content
};

}  // namespace

BlockIndex build_block_index(Input& source, std::uint32_t block_size, const DiffOptions& options) {
  if (!source.is_open()) return BlockIndex();
  const std::uint32_t length = block_size;
  const std::uint64_t size_hint = source.size_hint();
  const unsigned threads = ThreadPool::instance().threads_for(options.threads);
  // Each round reads a piece per thread, two while that makes fewer than
  // kRoundPieces; each piece's blocks are keyed on one thread. Every round
  // ends in a wait for its slowest thread, so fewer, longer rounds wait
  // less on a shared machine; two pieces a thread (15 MiB rounds on 15
  // threads) raised the peak of 512 MiB identical at block 64 by 1 MB, four
  // by 22 MB, past what the build may take beside the index (the scan's two
  // rounds set the peak below that).
  const std::uint64_t piece_blocks = std::max<std::uint64_t>(kDigestBatch, kPieceBytes / length);
  const std::uint64_t pieces_wanted =
      std::max<std::uint64_t>(threads, std::min<std::uint64_t>(2 * threads, kRoundPieces));
  const std::uint64_t round_pieces =
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(pieces_wanted, kMaxRoundBytes / (piece_blocks * length)));
  // Whole blocks per read; for a short source, just enough for all of it.
  const std::uint64_t wanted_blocks =
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(piece_blocks * round_pieces, size_hint / length + 1));
  // A source that threads may read at once gets its digests made only when
  // they are needed; any other has them all made now.
  const Input* const lazy = source.shares_reads() ? &source : nullptr;
  // Sized from the source's length, so that a source read as it was opened
  // never rehashes. Past kReserveCap blocks (only with small explicit block
  // lengths) the index grows as it fills instead: such sources often hold
  // few distinct blocks, and a mapping sized for all of them could exceed
  // what the system lends.
  IndexBuilder builder((size_hint + length - 1) / length, length, wanted_blocks, piece_blocks, lazy, false, options);
  ThreadPool& pool = builder.pool();

  const std::size_t buffer_length = static_cast<std::size_t>(wanted_blocks * length);
  // Mapped, not allocated, so that their memory goes back to the system at
  // once when the build ends, before the scan needs its own.
  MappedArray<std::uint8_t> storage(buffer_length);
  std::uint8_t* const buffer = storage.data();
  MappedArray<std::uint64_t> key_storage(static_cast<std::size_t>(wanted_blocks));
  MappedArray<BlockDigest> digest_storage(lazy == nullptr ? static_cast<std::size_t>(wanted_blocks) : 0);
  const RoundKeys keys{key_storage.data(), lazy == nullptr ? digest_storage.data() : nullptr};

  // The pieces of a round whose blocks are all there, keyed and ordered.
  const auto key_piece = [&](std::size_t piece, std::size_t n, std::size_t blocks) {
    const std::size_t first = piece * piece_blocks;
    const std::size_t last = std::min<std::size_t>(blocks, first + piece_blocks);
    key_blocks(buffer, n, length, first, last, keys);
    builder.order_piece(keys.keys, piece, first, last);
  };
  // Where the source may be read in pieces at once, each piece is read and
  // keyed on the same thread, while its bytes are in that core's cache,
  // and a round waits for its threads once instead of twice. Each wait
  // costs a round's slowest thread, and with the machine shared some thread
  // has always been preempted: on 1 GiB at the default block, in 137 rounds
  // of one piece a thread on 15 threads, the read took 0.15 s and the keys
  // 0.15 s of a 0.73 s build, against 0.22 and 0.21 s on one thread.
  const std::size_t piece_bytes = static_cast<std::size_t>(piece_blocks * length);

  std::uint64_t offset = 0;
  for (bool at_end = false; !at_end;) {
    reach_checkpoint(options);
    const PieceRead read =
        read_in_pieces(source, buffer, buffer_length, offset, piece_bytes, pool, threads, [&](std::size_t piece) {
          // A piece read whole holds whole blocks, wherever the source ends.
          const std::size_t end = std::min(buffer_length, (piece + 1) * piece_bytes);
          key_piece(piece, end, end / length);
        });
    const std::size_t n = read.bytes;
    const std::size_t keyed = read.whole_pieces;  // keyed as they were read
    at_end = n < buffer_length;
    const std::size_t blocks = (n + length - 1) / length;
    const std::size_t pieces = (blocks + piece_blocks - 1) / piece_blocks;
    if (keyed < pieces) {
      pool.for_each(pieces - keyed, threads, [&](std::size_t k) { key_piece(keyed + k, n, blocks); });
    }
    builder.insert_round(keys, blocks, pieces, offset, n, buffer);
    offset += n;
  }
  return std::move(builder).finish();
}

BlockIndex build_block_index(SignatureSource& signature, const DiffOptions& options) {
  const std::uint32_t length = signature.block_size();
  const std::uint64_t size = signature.source_size();
  const std::uint64_t total = blocks_of(size, length);
  // Rounds of a quarter of a million blocks (6 MiB of keys): the bytes are not
  // read, so only the keys take memory. At most 1 GiB of the source per
  // round, so that its length fits a size_t on 32-bit machines too.
  constexpr std::uint64_t kPieceBlocks = std::uint64_t{1} << 14;
  const std::uint64_t round_blocks = std::max<std::uint64_t>(
      1, std::min<std::uint64_t>({total, kPieceBlocks * 16, (std::uint64_t{1} << 30) / length}));
  // Every digest comes with its block: no source to read them from.
  IndexBuilder builder(std::min(signature.block_count_hint(), total), length, round_blocks, kPieceBlocks, nullptr, true,
                       options);
  // Digests cut short are compared on the bytes they keep; those beyond are
  // zeroed here too, so that no signature's stray bytes can count.
  const std::uint32_t kept = std::clamp<std::uint32_t>(signature.digest_bytes(), 1, 16);
  builder.set_digest_bytes(kept);
  ThreadPool& pool = builder.pool();
  MappedArray<std::uint64_t> key_storage(static_cast<std::size_t>(round_blocks));
  MappedArray<BlockDigest> digest_storage(static_cast<std::size_t>(round_blocks));
  const RoundKeys keys{key_storage.data(), digest_storage.data()};
  std::vector<BlockSignature> read(static_cast<std::size_t>(std::min<std::uint64_t>(round_blocks, 1 << 14)));

  std::uint64_t given = 0;
  while (given < total) {
    reach_checkpoint(options);
    const std::size_t blocks = static_cast<std::size_t>(std::min(round_blocks, total - given));
    for (std::size_t filled = 0; filled < blocks;) {
      const std::size_t got =
          signature.read_blocks(std::span(read.data(), std::min(read.size(), blocks - filled)));
      if (got == 0) throw Failure(Error{ErrorKind::cannot_read, 0, signature.name()});
      for (std::size_t i = 0; i < got; ++i) {
        keys.keys[filled + i] = key_of(read[i].weak_hash, read[i].fingerprint);
        std::uint8_t* const digest = keys.digests[filled + i].bytes;
        std::memcpy(digest, read[i].digest.data(), kept);
        std::memset(digest + kept, 0, 16 - kept);
      }
      filled += got;
    }
    const std::size_t pieces = static_cast<std::size_t>((blocks + kPieceBlocks - 1) / kPieceBlocks);
    pool.for_each(pieces, builder.threads(), [&](std::size_t piece) {
      const std::size_t first = piece * kPieceBlocks;
      builder.order_piece(keys.keys, piece, first, std::min<std::size_t>(blocks, first + kPieceBlocks));
    });
    const std::uint64_t offset = given * length;
    const auto bytes = static_cast<std::size_t>(std::min<std::uint64_t>(std::uint64_t{blocks} * length, size - offset));
    builder.insert_round(keys, blocks, pieces, offset, bytes, nullptr);
    given += blocks;
  }
  return std::move(builder).finish();
}

}  // namespace varnick
