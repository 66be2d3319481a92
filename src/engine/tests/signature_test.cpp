// A source's signature, and comparisons made from it alone: they must find
// exactly the blocks that a comparison with the source's bytes finds.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "block_index.hpp"
#include "target_scan.hpp"
#include "test_support.hpp"
#include "varnick/signature.hpp"

namespace varnick {
namespace {

using testing::Bytes;
using testing::memory_input;

struct SignatureList final : SignatureSink, SignatureSource {
  std::string label = "<signature>";
  std::uint32_t length = 0;
  std::uint64_t size = 0;
  std::vector<BlockSignature> blocks;
  std::size_t next = 0;
  std::size_t per_read = 1000;  // a reader gives what it has, a batch at a time

  void take(std::span<const BlockSignature> given) override { blocks.insert(blocks.end(), given.begin(), given.end()); }
  const std::string& name() const noexcept override { return label; }
  std::uint32_t block_size() const noexcept override { return length; }
  std::uint64_t source_size() const noexcept override { return size; }
  std::uint64_t block_count_hint() const noexcept override { return blocks.size(); }
  std::size_t read_blocks(std::span<BlockSignature> out) override {
    const std::size_t n = std::min({out.size(), blocks.size() - next, per_read});
    std::copy_n(blocks.begin() + static_cast<std::ptrdiff_t>(next), n, out.begin());
    next += n;
    return n;
  }
};

SignatureList sign(const Bytes& source, std::int32_t block_size, unsigned threads = 0) {
  SignatureList list;
  MemoryInput input = memory_input(source);
  DiffOptions options;
  options.threads = threads;
  const SignatureOutcome outcome = compute_signature(input, block_size, list, options);
  EXPECT_TRUE(outcome.ok());
  list.length = static_cast<std::uint32_t>(outcome.block_size);
  list.size = outcome.source_size;
  EXPECT_EQ(outcome.blocks, list.blocks.size());
  return list;
}

// The records of a scan against the source's own index, before any widening.
std::vector<DiffInfo> scanned_against_source(const Bytes& source, const Bytes& target, std::uint32_t block_size) {
  MemoryInput source_input = memory_input(source);
  MemoryInput target_input = memory_input(target);
  const BlockIndex index = build_block_index(source_input, block_size);
  return scan_target(index, target_input, block_size, {}, &source_input).infos;
}

TEST(Signature, BlocksCarryChecksumFingerprintAndDigest) {
  const Bytes source = "abcdefgh" "ab";
  const SignatureList list = sign(source, 8);
  ASSERT_EQ(list.blocks.size(), 2u);
  EXPECT_EQ(list.size, source.size());
  // The fingerprint is part of a file format: pinned, whatever the machine.
  EXPECT_EQ(list.blocks[0].fingerprint, 0x630d);
  EXPECT_EQ(block_fingerprint(reinterpret_cast<const std::uint8_t*>("ab"), 2), list.blocks[1].fingerprint);
  // MD5("abcdefgh") = e8dc4081b13434b45189a720b77b6818
  EXPECT_EQ(list.blocks[0].digest[0], 0xe8);
  EXPECT_EQ(list.blocks[0].digest[15], 0x18);
  // The last block is signed over its own, shorter, bytes.
  EXPECT_NE(list.blocks[1].weak_hash, list.blocks[0].weak_hash);
}

TEST(Signature, ComparisonFindsTheSameBlocksAsWithTheSource) {
  const Bytes base = testing::random_bytes(20000, 7);
  // Ten bytes replaced by sixteen at 3000, fourteen inserted at 11111.
  Bytes edited = base.substr(0, 3000) + "0123456789abcdef" + base.substr(3010);
  edited = edited.substr(0, 11111) + "inserted bytes" + edited.substr(11111);
  const Bytes zeros(5000, '\0');
  struct Case {
    const char* name;
    Bytes source;
    Bytes target;
    std::int32_t block_size;
  };
  const Case cases[] = {
      {"identical", base, base, 64},
      {"edited", base, edited, 64},
      {"edited, odd block length", base, edited, 77},
      {"one-byte blocks", base.substr(0, 300), edited.substr(0, 400), 1},
      {"repeated blocks", zeros + base.substr(0, 1000) + zeros, zeros + "x" + zeros, 32},
      {"short last block found", base.substr(0, 1000), base.substr(990, 10) + base.substr(0, 1000), 64},
      {"empty source", "", base, 64},
      {"empty target", base, "", 64},
      {"unrelated", base, testing::random_bytes(20000, 8), 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignatureList list = sign(c.source, c.block_size);
    MemoryInput target = memory_input(c.target);
    const DiffOutcome outcome = compute_diff(list, target);
    ASSERT_TRUE(outcome.ok()) << outcome.error->path;
    EXPECT_EQ(outcome.block_size, c.block_size);
    EXPECT_EQ(outcome.result.infos, scanned_against_source(c.source, c.target, static_cast<std::uint32_t>(c.block_size)));
  }
}

TEST(Signature, SameWhateverTheThreads) {
  const Bytes source = testing::random_bytes(1 << 21, 3);
  Bytes target = source.substr(1 << 20) + source.substr(0, 1 << 20);
  target[12345] ^= 1;
  const SignatureList one = sign(source, 48, 1);
  const SignatureList all = sign(source, 48, 0);
  EXPECT_EQ(one.blocks, all.blocks);
  SignatureList list = all;
  MemoryInput target_input = memory_input(target);
  DiffOptions options;
  options.threads = 1;
  const DiffOutcome sequential = compute_diff(list, target_input, options);
  list.next = 0;
  MemoryInput again = memory_input(target);
  const DiffOutcome parallel = compute_diff(list, again);
  ASSERT_TRUE(sequential.ok() && parallel.ok());
  EXPECT_EQ(sequential.result.infos, parallel.result.infos);
  EXPECT_EQ(sequential.result.infos, scanned_against_source(source, target, 48));
}

// Several targets against one index: each gets the records a comparison of
// its own would give (a second index built from the signature, which a
// reader gives only once, would hold no blocks), and no target at all reads
// nothing.
TEST(Signature, TargetsInTurnShareOneIndex) {
  const Bytes source = testing::random_bytes(1 << 16, 4);
  Bytes edited = source;
  edited[700] ^= 1;
  const Bytes targets[] = {source.substr(5000) + source.substr(0, 5000), testing::random_bytes(3000, 5), "", edited};
  struct Feed final : TargetFeed {
    std::deque<MemoryInput> inputs;
    std::size_t next_input = 0;
    Input* next() override { return next_input < inputs.size() ? &inputs[next_input++] : nullptr; }
  };
  for (unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    SignatureList list = sign(source, 64);
    Feed feed;
    for (const Bytes& target : targets) feed.inputs.emplace_back(target.data(), target.size(), "<memory>");
    struct Taken {
      const Feed& feed;
      std::vector<std::vector<DiffInfo>> records;
    } taken{feed, std::vector<std::vector<DiffInfo>>(std::size(targets))};
    const RecordSink sink{[](void* raw, const DiffInfo* records, std::size_t count) {
                            auto& into = *static_cast<Taken*>(raw);
                            auto& of_target = into.records[into.feed.next_input - 1];
                            of_target.insert(of_target.end(), records, records + count);
                          },
                          &taken};
    DiffOptions options;
    options.threads = threads;
    options.records = &sink;
    ASSERT_TRUE(compute_diff(list, feed, options).ok());
    for (std::size_t i = 0; i < std::size(targets); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(taken.records[i], scanned_against_source(source, targets[i], 64));
    }
  }
  SignatureList list = sign(source, 64);
  Feed none;
  const DiffOutcome outcome = compute_diff(list, none);
  EXPECT_TRUE(outcome.ok() && outcome.result.infos.empty());
  EXPECT_EQ(list.next, 0u);
}

TEST(Signature, AWholeWindowNeverMatchesTheShortLastBlock) {
  // A signature is anyone's to write: here the short last block of a
  // 100-byte source claims the checksum and digest of 64 other bytes. A copy
  // of 64 bytes from offset 64 would reach past the source's end.
  const Bytes target = testing::random_bytes(64, 12);
  SignatureList list = sign(testing::random_bytes(100, 11), 64);
  list.blocks[1] = sign(target, 64).blocks[0];
  MemoryInput input = memory_input(target);
  const DiffOutcome outcome = compute_diff(list, input);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome.result.infos, (std::vector<DiffInfo>{{0, 64, kNewData}}));
}

TEST(Signature, BlocksClaimingOneKeyAreToldApartByTheirDigests) {
  // Thousands of blocks that all claim the key of a block of zeros, with
  // other digests; the real zero block among them, twice. Runs of zeros
  // find the first real one, and every window costs one digest lookup.
  SignatureList list = sign(Bytes(64 * 5000, 'q'), 64);
  const BlockSignature zero = sign(Bytes(64, '\0'), 64).blocks[0];
  const Bytes digests = testing::random_bytes(16 * list.blocks.size(), 13);
  for (std::size_t b = 0; b < list.blocks.size(); ++b) {
    list.blocks[b] = zero;
    std::copy_n(digests.begin() + static_cast<std::ptrdiff_t>(16 * b), 16, list.blocks[b].digest.begin());
  }
  list.blocks[3210] = zero;
  list.blocks[4321] = zero;
  const Bytes target = testing::random_bytes(1000, 14) + Bytes(64 * 40, '\0');
  MemoryInput input = memory_input(target);
  const DiffOutcome outcome = compute_diff(list, input);
  ASSERT_TRUE(outcome.ok());
  std::vector<DiffInfo> expected = {{0, 1000, kNewData}};
  for (std::uint64_t at = 1000; at < target.size(); at += 64) expected.push_back({at, 64, 64 * 3210});
  EXPECT_EQ(outcome.result.infos, expected);
}

TEST(Signature, Failures) {
  const Bytes source = testing::random_bytes(5000, 9);
  const Bytes target = source;
  {
    SCOPED_TRACE("fewer blocks than the size promises");
    SignatureList list = sign(source, 64);
    list.blocks.resize(list.blocks.size() - 1);
    MemoryInput input = memory_input(target);
    const DiffOutcome outcome = compute_diff(list, input);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error->kind, ErrorKind::cannot_read);
    EXPECT_EQ(outcome.error->path, "<signature>");
  }
  {
    SCOPED_TRACE("block length out of range");
    SignatureList list = sign(source, 64);
    list.length = 0;
    MemoryInput input = memory_input(target);
    EXPECT_EQ(compute_diff(list, input).error->kind, ErrorKind::bad_block_size);
  }
  {
    SCOPED_TRACE("a source that cannot be opened is refused, not signed as empty");
    SignatureList list;
    MemoryInput input = memory_input(source);
    input.fail_open(ENOENT);
    const SignatureOutcome outcome = compute_signature(input, 64, list);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error->kind, ErrorKind::cannot_open);
    EXPECT_TRUE(list.blocks.empty());
  }
  {
    SCOPED_TRACE("a failing read stops the signature");
    SignatureList list;
    MemoryInput input = memory_input(source);
    input.fail_reads_from(100, EIO);
    const SignatureOutcome outcome = compute_signature(input, 64, list);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error->kind, ErrorKind::cannot_read);
    EXPECT_EQ(outcome.error->error_number, EIO);
  }
  {
    SCOPED_TRACE("a bad block length is refused before anything is read");
    SignatureList list;
    MemoryInput input = memory_input(source);
    EXPECT_EQ(compute_signature(input, -1, list).error->kind, ErrorKind::bad_block_size);
  }
}

}  // namespace
}  // namespace varnick
