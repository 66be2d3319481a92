#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <stdexcept>
#include <thread>

#include "block_index.hpp"
#include "rolling_checksum.hpp"
#include "test_support.hpp"

namespace varnick {
namespace {

using testing::Bytes;
using testing::TempDir;

const SourceBlock* lookup(const BlockIndex& index, const Bytes& window) {
  RollingChecksum sum;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(window.data());
  sum.update(bytes, static_cast<std::uint32_t>(window.size()));
  return lookup_block(index, sum.weak_hash(), bytes, static_cast<std::uint32_t>(window.size()));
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
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.source_length << " bytes, block " << c.block_size);
    const Bytes source = testing::random_bytes(c.source_length, 11, 'a', 'z');
    BlockIndex index;
    build_block_index(index, dir.write("source", source), c.block_size);
    EXPECT_EQ(index.block_count(), c.blocks);
    // Every block, the short last one included, is found at its own offset
    // unless an earlier block holds the same bytes.
    for (std::size_t offset = 0; offset < source.size(); offset += c.block_size) {
      const Bytes block = source.substr(offset, c.block_size);
      const SourceBlock* found = lookup(index, block);
      ASSERT_NE(found, nullptr) << "block at " << offset;
      EXPECT_LE(found->offset, offset);
      EXPECT_EQ(source.substr(found->offset, block.size()), block);
    }
  }
}

TEST(BuildBlockIndex, MissingSourceAndBadBlockSizes) {
  TempDir dir;
  BlockIndex index;
  build_block_index(index, dir.path("missing"), 4);
  EXPECT_TRUE(index.empty());
  // A negative length goes unnoticed when there is nothing to read.
  build_block_index(index, dir.path("missing"), -4);
  EXPECT_TRUE(index.empty());

  try {
    build_block_index(index, dir.path("missing"), 0);
    FAIL() << "zero block_size accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "block_size must be greater than zero.");
  }
  EXPECT_THROW(build_block_index(index, dir.write("source", "ABCD"), -4), std::length_error);
  EXPECT_TRUE(index.empty());
}

TEST(LookupBlock, LowestOffsetWinsAmongEqualBlocks) {
  TempDir dir;
  BlockIndex index;
  build_block_index(index, dir.write("source", "ABCDEFGHABCDIJ"), 4);
  const SourceBlock* found = lookup(index, "ABCD");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->offset, 0u);
  ASSERT_NE(lookup(index, "IJ"), nullptr);
  EXPECT_EQ(lookup(index, "IJ")->offset, 12u);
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

  TempDir dir;
  BlockIndex index;
  build_block_index(index, dir.write("source", first + second), 4);
  ASSERT_NE(lookup(index, first), nullptr);
  EXPECT_EQ(lookup(index, first)->offset, 0u);
  ASSERT_NE(lookup(index, second), nullptr);
  EXPECT_EQ(lookup(index, second)->offset, 4u);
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
    ASSERT_EQ(found->offset, offset);
  }
  // Windows at offsets between blocks: found exactly when the reference has them.
  for (std::size_t offset = 1; offset + block_size <= source.size(); offset += 7) {
    const Bytes window = source.substr(offset, block_size);
    const auto expected = lowest.find(window);
    const SourceBlock* found = lookup(index, window);
    ASSERT_EQ(found != nullptr, expected != lowest.end()) << "window at " << offset;
    if (found != nullptr) {
      ASSERT_EQ(found->offset, expected->second);
    }
  }
}

TEST(BlockIndex, ManyBlocksAgainstAReference) {
  TempDir dir;
  for (const auto& [alphabet_top, block_size] : {std::pair{int{'d'}, 4u}, std::pair{int{'z'}, 3u}, std::pair{255, 8u}}) {
    SCOPED_TRACE(block_size);
    const Bytes source = testing::random_bytes(200000, 41, alphabet_top == 255 ? 0 : 'a', alphabet_top);
    BlockIndex index;
    build_block_index(index, dir.write("source", source), static_cast<std::int32_t>(block_size));
    EXPECT_EQ(index.block_count(), (source.size() + block_size - 1) / block_size);
    EXPECT_LE(index.distinct_blocks(), index.block_count());
    expect_lookups_match_reference(index, source, block_size);
  }
}

TEST(BlockIndex, SourceOfUnknownLengthGrowsTheIndex) {
  // A pipe reports no length, so the index starts small and grows while the
  // source is read.
  TempDir dir;
  const std::string fifo = dir.path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const Bytes source = testing::random_bytes(300001, 42);
  std::thread writer([&] {
    std::ofstream out(fifo, std::ios::binary);
    out.write(source.data(), static_cast<std::streamsize>(source.size()));
  });
  BlockIndex index;
  build_block_index(index, fifo, 16);
  writer.join();
  EXPECT_EQ(index.block_count(), 18751u);
  expect_lookups_match_reference(index, source, 16);
}

}  // namespace
}  // namespace varnick
