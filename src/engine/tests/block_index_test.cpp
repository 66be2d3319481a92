#include <gtest/gtest.h>

#include <map>

#include "block_index.hpp"
#include "rolling_checksum.hpp"
#include "test_support.hpp"

namespace varnick {
namespace {

using testing::Bytes;

// An index with the source it was built from, which lookups may read again.
struct Indexed {
  Indexed(Bytes source, std::uint32_t block_size)
      : bytes(std::move(source)), input(testing::memory_input(bytes)), index(build_block_index(input, block_size)) {}
  Bytes bytes;
  MemoryInput input;
  BlockIndex index;
};

const SourceBlock* lookup(const BlockIndex& index, const Bytes& window) {
  RollingChecksum sum;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(window.data());
  sum.update(bytes, static_cast<std::uint32_t>(window.size()));
  const auto length = static_cast<std::uint32_t>(window.size());
  return index.confirm(index.key_of(sum.weak_hash(), bytes, length), bytes, length);
}

TEST(BuildBlockIndex, CutsTheSourceIntoBlocks) {
  struct Case {
    std::size_t source_length;
    std::int32_t block_size;
    std::uint64_t blocks;
  };
  const Case cases[] = {
      {0, 4, 0},     // empty source: nothing indexed
      {3, 4, 1},     // shorter than a block: one short block
      {16, 4, 4},    // exact multiple: no empty block at the end
      {18, 4, 5},    // short last block of 2 bytes
      {1000, 1, 1000},
      {5000, 64, 79},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.source_length << " bytes, block " << c.block_size);
    const Bytes source = testing::random_bytes(c.source_length, 11, 'a', 'z');
    const Indexed indexed(source, c.block_size);
    const BlockIndex& index = indexed.index;
    EXPECT_EQ(index.block_count(), c.blocks);
    // Every block, the short last one included, is found at its own offset
    // unless an earlier block holds the same bytes.
    for (std::size_t offset = 0; offset < source.size(); offset += c.block_size) {
      const Bytes block = source.substr(offset, c.block_size);
      const SourceBlock* found = lookup(index, block);
      ASSERT_NE(found, nullptr) << "block at " << offset;
      EXPECT_LE(found->offset(), offset);
      EXPECT_EQ(source.substr(found->offset(), block.size()), block);
    }
  }
}

TEST(BuildBlockIndex, SourceThatIsNotOpenIndexesNothing) {
  testing::TempDir dir;
  FileInput missing(dir.path("missing"));
  EXPECT_TRUE(build_block_index(missing, 4).empty());
  FileInput folder(dir.path(""));
  EXPECT_TRUE(build_block_index(folder, 4).empty());
}

TEST(BuildBlockIndex, ReadFailureKeepsTheBlocksBeforeIt) {
  // A source of one piece, read at once; and one of several 512 KiB pieces
  // a round, read and keyed each on its own thread, failing inside the
  // third piece.
  struct Case {
    std::size_t size;
    std::uint32_t block;
    std::size_t failing;
  };
  for (const Case& c : {Case{100000, 16, 40000}, Case{3 << 20, 64, (5 << 19) + 1000}}) {
    SCOPED_TRACE(c.size);
    const Bytes source = testing::random_bytes(c.size, 12);
    MemoryInput input = testing::memory_input(source);
    input.fail_reads_from(c.failing, EIO);
    const BlockIndex index = build_block_index(input, c.block);
    EXPECT_TRUE(input.read_failed());
    EXPECT_EQ(index.block_count(), (c.failing + c.block - 1) / c.block);
    const std::size_t last_whole = c.failing / c.block * c.block - c.block;
    ASSERT_NE(lookup(index, source.substr(last_whole, c.block)), nullptr);
    ASSERT_NE(lookup(index, source.substr(c.block * 100, c.block)), nullptr);  // in the first piece
    EXPECT_EQ(lookup(index, source.substr(c.failing / c.block * c.block + c.block, c.block)), nullptr);
  }
}

TEST(LookupBlock, LowestOffsetWinsAmongEqualBlocks) {
  const Indexed indexed("ABCDEFGHABCDIJ", 4);
  const BlockIndex& index = indexed.index;
  const SourceBlock* found = lookup(index, "ABCD");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->offset(), 0u);
  ASSERT_NE(lookup(index, "IJ"), nullptr);
  EXPECT_EQ(lookup(index, "IJ")->offset(), 12u);
  EXPECT_EQ(lookup(index, "BCDE"), nullptr);  // a key the index does not hold
  EXPECT_EQ(lookup(index, "I"), nullptr);
}

TEST(LookupBlock, DigestSeparatesBlocksSharingAWeakHash) {
  // Adding +1, -2, +1 to three consecutive bytes keeps s1 and s2.
  const Bytes first = "AMMM";
  const Bytes second = "ANKN";
  const Bytes neither = "BKNM";  // +1, -2, +1 at the front: same sums again
  RollingChecksum a, b, c;
  a.update(reinterpret_cast<const std::uint8_t*>(first.data()), 4);
  b.update(reinterpret_cast<const std::uint8_t*>(second.data()), 4);
  c.update(reinterpret_cast<const std::uint8_t*>(neither.data()), 4);
  ASSERT_EQ(a.weak_hash(), b.weak_hash());
  ASSERT_EQ(a.weak_hash(), c.weak_hash());

  const Indexed indexed(first + second, 4);
  const BlockIndex& index = indexed.index;
  ASSERT_NE(lookup(index, first), nullptr);
  EXPECT_EQ(lookup(index, first)->offset(), 0u);
  ASSERT_NE(lookup(index, second), nullptr);
  EXPECT_EQ(lookup(index, second)->offset(), 4u);
  EXPECT_EQ(lookup(index, neither), nullptr);
}

}  // namespace
}  // namespace varnick

namespace varnick {
namespace {

// Every block of a large source against a plain reference: a map from block
// bytes to the lowest offset holding them. Block length 4 over a small
// alphabet gives many equal blocks, many shared weak hashes and full buckets.
void expect_lookups_match_reference(const BlockIndex& index, const Bytes& source, std::uint32_t block_size) {
  std::map<Bytes, std::uint64_t> lowest;
  for (std::size_t offset = 0; offset < source.size(); offset += block_size) {
    lowest.emplace(source.substr(offset, block_size), offset);
  }
  for (const auto& [bytes, offset] : lowest) {
    const SourceBlock* found = lookup(index, bytes);
    ASSERT_NE(found, nullptr);
    ASSERT_EQ(found->offset(), offset);
  }
  // Windows at offsets between blocks: found exactly when the reference has them.
  for (std::size_t offset = 1; offset + block_size <= source.size(); offset += 7) {
    const Bytes window = source.substr(offset, block_size);
    const auto expected = lowest.find(window);
    const SourceBlock* found = lookup(index, window);
    ASSERT_EQ(found != nullptr, expected != lowest.end()) << "window at " << offset;
    if (found != nullptr) {
      ASSERT_EQ(found->offset(), expected->second);
    }
  }
}

TEST(BlockIndex, ManyBlocksAgainstAReference) {
  for (const auto& [alphabet_top, block_size] : {std::pair{int{'d'}, 4u}, std::pair{int{'z'}, 3u}, std::pair{255, 8u}}) {
    SCOPED_TRACE(block_size);
    const Bytes source = testing::random_bytes(200000, 41, alphabet_top == 255 ? 0 : 'a', alphabet_top);
    const Indexed indexed(source, block_size);
    const BlockIndex& index = indexed.index;
    EXPECT_EQ(index.block_count(), (source.size() + block_size - 1) / block_size);
    EXPECT_LE(index.distinct_blocks(), index.block_count());
    expect_lookups_match_reference(index, source, block_size);
  }
}

TEST(BlockIndex, ShardedAndBuiltOnAnyNumberOfThreads) {
  // Half a million blocks: the table is cut into shards, filled by several
  // threads at once over several rounds, and must answer as one table.
  const Bytes source = testing::random_bytes(std::size_t{2} << 20, 43, 'a', 'h');
  for (const unsigned threads : {1u, 3u, 0u}) {
    SCOPED_TRACE(threads);
    MemoryInput input = testing::memory_input(source);
    DiffOptions options;
    options.threads = threads;
    const BlockIndex index = build_block_index(input, 4, options);
    EXPECT_EQ(index.block_count(), source.size() / 4);
    expect_lookups_match_reference(index, source, 4);
  }
}

TEST(BlockIndex, FilterAnswersABatchAsItAnswersEachKey) {
  // The keys of every window of the source and of unrelated bytes: those of
  // its blocks admitted, most others turned away, each batch (of any length
  // up to 64, past multiples of four) as it answers key by key.
  const Bytes source = testing::random_bytes(1 << 16, 44);
  const Bytes other = testing::random_bytes(1 << 16, 45);
  const Indexed indexed(source, 32);
  const BlockIndex& index = indexed.index;
  std::vector<std::uint64_t> keys;
  for (const Bytes* bytes : {&source, &other}) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
    for (std::size_t at = 0; at + 32 <= bytes->size(); ++at) {
      RollingChecksum sum;
      sum.update(data + at, 32);
      keys.push_back(index.key_of(sum.weak_hash(), data + at, 32));
    }
  }
  const std::size_t source_windows = source.size() - 32 + 1;
  std::size_t admitted = 0;
  for (std::size_t first = 0; first < keys.size(); first += 64) {
    const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(first / 64 % 65, keys.size() - first));
    const std::uint64_t answers = index.filter_admits_each(keys.data() + first, count);
    for (std::uint32_t i = 0; i < 64; ++i) {
      const bool expected = i < count && index.filter_admits_each(&keys[first + i], 1) != 0;
      ASSERT_EQ((answers >> i) & 1, std::uint64_t{expected}) << "key " << first + i;
      admitted += expected;
      if (i < count && first + i < source_windows && (first + i) % 32 == 0) {
        ASSERT_TRUE(expected) << "the block at " << first + i;
      }
    }
  }
  EXPECT_LT(admitted, keys.size() / 4);
}

// `count` different blocks of `length` bytes with one weak hash and the same
// first four bytes: after those, each four bytes are (x, y, y, x) or
// (y, x, x, y), and swapping both pairs keeps the sum and the weighted sum.
Bytes blocks_sharing_one_key(std::uint32_t count, std::uint32_t length) {
  const Bytes pairs = testing::random_bytes((length - 4) / 2, 46);
  Bytes out;
  for (std::uint32_t n = 0; n < count; ++n) {
    Bytes block = "KEY!";
    for (std::uint32_t t = 0; 4 + 4 * t + 4 <= length; ++t) {
      const std::uint8_t x = pairs[2 * t], y = static_cast<std::uint8_t>(pairs[2 * t] + 1 + (pairs[2 * t + 1] & 0x7F));
      block += (n >> t) & 1 ? Bytes{y, x, x, y} : Bytes{x, y, y, x};
    }
    block.resize(length, 'z');
    out += block;
  }
  return out;
}

TEST(BlockIndex, BlocksSharingOneKeyAreFoundByTheirDigests) {
  // Thousands of blocks under one key, some repeated further on, a few
  // unique ones among them: each found at its lowest offset, whatever the
  // threads and whether the index is sized up front or grows.
  Bytes source = blocks_sharing_one_key(6000, 64);
  RollingChecksum first, last;
  first.update(reinterpret_cast<const std::uint8_t*>(source.data()), 64);
  last.update(reinterpret_cast<const std::uint8_t*>(source.data()) + source.size() - 64, 64);
  ASSERT_EQ(first.weak_hash(), last.weak_hash());
  source += source.substr(64 * 100, 64 * 3000) + testing::random_bytes(64 * 50, 47) + source.substr(0, 64 * 10);
  for (const bool hidden_length : {false, true}) {
    for (const unsigned threads : {1u, 0u}) {
      SCOPED_TRACE(::testing::Message() << "threads " << threads << (hidden_length ? ", length hidden" : ""));
      MemoryInput input = testing::memory_input(source);
      if (hidden_length) input.hide_length();
      DiffOptions options;
      options.threads = threads;
      const BlockIndex index = build_block_index(input, 64, options);
      EXPECT_EQ(index.distinct_blocks(), 6050u);
      expect_lookups_match_reference(index, source, 64);
      // A block of the same key the source does not hold.
      EXPECT_EQ(lookup(index, blocks_sharing_one_key(8192, 64).substr(64 * 8191)), nullptr);
    }
  }
}

TEST(BlockIndex, FirstBlockOfEachContentWhereverItsRepeatsFall) {
  // Each whole block's first bit against a map of contents: repeats far
  // behind a long run of new blocks (compared by reading the source again),
  // repeats so common that shards stop deferring part-way, both at once;
  // with reads shared and without, on one thread and on all.
  const Bytes fresh = testing::random_bytes(std::size_t{3} << 20, 48);
  const Bytes zeros(std::size_t{1} << 20, '\0');
  struct Case {
    const char* name;
    Bytes source;
  };
  // One block in twenty a repeat, rounds after the block it repeats.
  Bytes sparse = fresh;
  const Bytes others = testing::random_bytes(std::size_t{1} << 20, 50);
  for (std::size_t at = 0; at + 64 * 19 <= others.size(); at += 64 * 19) {
    sparse += others.substr(at, 64 * 19) + fresh.substr(at / 19 * 7, 64);
  }
  const Case cases[] = {
      {"sparse repeats after new blocks", sparse + fresh.substr(0, 64 * 7)},
      {"repeats after new blocks", fresh + fresh.substr(4096, 1 << 20)},
      {"mostly repeats", testing::random_bytes(1 << 20, 49, 'a', 'b') + zeros},
      {"new, repeats, new again", fresh.substr(0, 1 << 20) + zeros + fresh.substr(1 << 20) + fresh.substr(999 * 64, 1 << 16)},
  };
  constexpr std::uint32_t kLength = 64;
  for (const Case& c : cases) {
    for (const bool shared : {true, false}) {
      for (const unsigned threads : {1u, 0u}) {
        SCOPED_TRACE(::testing::Message() << c.name << (shared ? "" : ", no shared reads") << ", threads " << threads);
        MemoryInput input = testing::memory_input(c.source);
        testing::PlainReads plain(input);
        DiffOptions options;
        options.threads = threads;
        const BlockIndex index =
            shared ? build_block_index(input, kLength, options) : build_block_index(plain, kLength, options);
        std::map<Bytes, std::uint64_t> firsts;
        for (std::uint64_t at = 0; at + kLength <= c.source.size(); at += kLength) {
          const bool first = firsts.emplace(c.source.substr(at, kLength), at).second;
          ASSERT_EQ(index.is_first_whole_block(at, kLength), first) << "block at " << at;
        }
        EXPECT_EQ(index.distinct_blocks(), firsts.size() + (c.source.size() % kLength != 0));
      }
    }
  }
}

TEST(BlockIndex, SourceOfUnknownLengthGrowsTheIndex) {
  // An input that reports no length (a /proc file): the index starts small
  // and grows while the source is read.
  const Bytes source = testing::random_bytes(300001, 42);
  MemoryInput input = testing::memory_input(source);
  input.hide_length();
  const BlockIndex index = build_block_index(input, 16);
  EXPECT_EQ(index.block_count(), 18751u);
  expect_lookups_match_reference(index, source, 16);
}

}  // namespace
}  // namespace varnick
