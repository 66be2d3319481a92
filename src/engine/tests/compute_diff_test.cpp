// The engine's entry point: the whole comparison over inputs opened once, and
// every way it can fail.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "plain_diff.hpp"
#include "test_support.hpp"
#include "varnick/engine.hpp"

namespace varnick {
namespace {

using testing::Bytes;
using testing::memory_input;
using testing::TempDir;
constexpr std::int64_t N = kNewData;

DiffOutcome compare_files(const std::string& source_path, const std::string& target_path, std::int32_t block_size,
                          const DiffOptions& options = {}) {
  FileInput source(source_path);
  FileInput target(target_path);
  return compute_diff(source, target, block_size, options);
}

TEST(ComputeDiff, EndToEnd) {
  struct Case {
    const char* name;
    Bytes source;
    Bytes target;
    std::int32_t block_size;
  };
  const Bytes base = testing::random_bytes(5000, 31, 'a', 'z');
  const Case cases[] = {
      {"identical", base, base, 64},
      {"insert in the middle", base, base.substr(0, 2500) + "INSERTED" + base.substr(2500), 64},
      {"delete and replace", base, base.substr(0, 1000) + "XYZ" + base.substr(1100, 3000), 32},
      {"moved blocks", base, base.substr(3000) + base.substr(0, 3000), 16},
      {"block length 1", base.substr(0, 300), base.substr(100, 150) + "!" + base.substr(0, 99), 1},
      {"block longer than the files", base.substr(0, 50), base.substr(0, 60), 4096},
      {"empty source", "", base.substr(0, 100), 8},
      {"empty target", base, "", 8},
      {"default block length", base, base.substr(0, 4000) + "tail", 0},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DiffOutcome outcome = compare_files(dir.write("source", c.source), dir.write("target", c.target), c.block_size);
    ASSERT_TRUE(outcome.ok()) << outcome.error->path;
    EXPECT_EQ(outcome.block_size, c.block_size != 0 ? c.block_size : 64);
    testing::expect_rebuilds_target(c.source, c.target, outcome.result);
  }

  // The worked refinement: the scan finds only the block at 4; the pass then
  // widens it by two bytes on each side.
  const DiffOutcome refined =
      compare_files(dir.write("source", "0123456789ABCDEF"), dir.write("target", "xx23456789yy"), 4);
  EXPECT_EQ(testing::records_of(refined.result), (std::vector<DiffInfo>{{0, 2, N}, {2, 8, 2}, {10, 2, N}}));
  EXPECT_TRUE(refined.result.has_match);
  EXPECT_TRUE(refined.result.has_new_data);
}

TEST(ComputeDiff, EqualsAPlainReimplementationAcrossChunks) {
  // At small block lengths the scan's buffer holds 8192 blocks, so these
  // targets span several chunks, with matches, runs and eight-block stretches
  // crossing chunk edges. Small alphabets make weak hashes collide.
  std::mt19937 engine(77);
  for (int round = 0; round < 12; ++round) {
    const std::uint32_t block_size = std::uniform_int_distribution<std::uint32_t>(1, 9)(engine);
    const int top = round % 3 == 0 ? 'c' : round % 3 == 1 ? 'p' : 255;
    const Bytes source = testing::random_bytes(60000, 100 + round, top == 255 ? 0 : 'a', top);
    Bytes target;
    while (target.size() < 150000) {
      std::uniform_int_distribution<std::size_t> at(0, source.size() - 1);
      const std::size_t start = at(engine);
      target += source.substr(start, std::uniform_int_distribution<std::size_t>(1, 3000)(engine));
      target += testing::random_bytes(std::uniform_int_distribution<std::size_t>(0, 40)(engine), round, 0, 255);
    }
    SCOPED_TRACE(::testing::Message() << "round " << round << ", block " << block_size);
    MemoryInput source_input = memory_input(source);
    MemoryInput target_input = memory_input(target);
    const DiffOutcome outcome = compute_diff(source_input, target_input, static_cast<std::int32_t>(block_size));
    ASSERT_TRUE(outcome.ok());
    const testing::PlainResult plain = testing::plain_diff(source, target, block_size);
    testing::expect_rebuilds_target(source, target, outcome.result);
    ASSERT_EQ(testing::records_of(outcome.result), plain.records);
    EXPECT_EQ(outcome.result.has_match, plain.has_match);
    EXPECT_EQ(outcome.result.has_new_data, plain.has_new_data);

    // Handed on as they become final, chunk after chunk, the same records.
    struct Batches {
      std::vector<DiffInfo> records;
      int batches = 0;
    } batches;
    const RecordSink sink{[](void* context, const DiffInfo* records, std::size_t count) {
                            auto& into = *static_cast<Batches*>(context);
                            into.records.insert(into.records.end(), records, records + count);
                            ++into.batches;
                          },
                          &batches};
    for (const unsigned threads : {1u, 0u}) {
      batches = {};
      DiffOptions options;
      options.records = &sink;
      options.threads = threads;
      MemoryInput source_again = memory_input(source);
      MemoryInput target_again = memory_input(target);
      const DiffOutcome streamed = compute_diff(source_again, target_again, static_cast<std::int32_t>(block_size), options);
      ASSERT_TRUE(streamed.ok());
      EXPECT_TRUE(streamed.result.infos.empty());
      EXPECT_EQ(diff_state(streamed.result), diff_state(outcome.result));
      ASSERT_EQ(batches.records, plain.records);
      if (threads == 1) {
        EXPECT_GT(batches.batches, 2);
      }
    }
  }
}

TEST(ComputeDiff, SameRecordsWithoutSharedReads) {
  const Bytes base = testing::random_bytes(300000, 9, 'a', 'd');
  const Bytes edited = base.substr(0, 100000) + "new" + base.substr(100000, 150000) + base.substr(1000, 60000);
  for (const std::int32_t block_size : {3, 16, 64}) {
    SCOPED_TRACE(block_size);
    MemoryInput source = memory_input(base);
    MemoryInput target = memory_input(edited);
    const DiffOutcome shared = compute_diff(source, target, block_size);
    MemoryInput source_again = memory_input(base);
    MemoryInput target_again = memory_input(edited);
    testing::PlainReads plain_source(source_again);
    testing::PlainReads plain_target(target_again);
    const DiffOutcome plain = compute_diff(plain_source, plain_target, block_size);
    ASSERT_TRUE(shared.ok() && plain.ok());
    EXPECT_EQ(testing::records_of(plain.result), testing::records_of(shared.result));
    EXPECT_EQ(plain.stats.distinct_blocks, shared.stats.distinct_blocks);
    testing::expect_rebuilds_target(base, edited, shared.result);
  }
}

TEST(ComputeDiff, InputsThatCannotBeOpened) {
  TempDir dir;
  const std::string present = dir.write("present", "ABCDEFGH");
  const std::string fifo = dir.path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    ErrorKind kind;
    int error_number;
  };
  // A named pipe with no writer is refused at once, not waited on.
  const Case cases[] = {
      {dir.path("missing"), ErrorKind::cannot_open, ENOENT},
      {dir.path(""), ErrorKind::not_regular_file, EISDIR},
      {fifo, ErrorKind::not_regular_file, 0},
      {"/dev/zero", ErrorKind::not_regular_file, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // As the target: the comparison fails with the reason.
    const DiffOutcome as_target = compare_files(present, c.path, 4);
    ASSERT_FALSE(as_target.ok());
    EXPECT_EQ(as_target.error->kind, c.kind);
    EXPECT_EQ(as_target.error->error_number, c.error_number);
    EXPECT_EQ(as_target.error->path, c.path);
    EXPECT_TRUE(as_target.result.infos.empty());
    // As the source: nothing to index, every target byte is new.
    const DiffOutcome as_source = compare_files(c.path, present, 4);
    ASSERT_TRUE(as_source.ok());
    EXPECT_EQ(testing::records_of(as_source.result), (std::vector<DiffInfo>{{0, 8, N}}));
    EXPECT_FALSE(as_source.result.has_match);
  }
  const DiffOutcome missing = compare_files(present, dir.path("missing"), 4);
  EXPECT_EQ(missing.error->kind, ErrorKind::cannot_open);
  EXPECT_EQ(missing.error->error_number, ENOENT);
}

TEST(ComputeDiff, ReadFailures) {
  const Bytes source_bytes = testing::random_bytes(50000, 5);
  const Bytes target_bytes = source_bytes;
  // A failing target read fails the comparison: no records for a target
  // that was not read to its end.
  {
    MemoryInput source = memory_input(source_bytes);
    MemoryInput target = memory_input(target_bytes, "target");
    target.fail_reads_from(20000, EIO);
    const DiffOutcome outcome = compute_diff(source, target, 16);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error->kind, ErrorKind::cannot_read);
    EXPECT_EQ(outcome.error->error_number, EIO);
    EXPECT_EQ(outcome.error->path, "target");
    EXPECT_TRUE(outcome.result.infos.empty());
  }
  // A failing source read keeps the blocks before it: fewer matches, still
  // exact records.
  {
    MemoryInput source = memory_input(source_bytes);
    MemoryInput target = memory_input(target_bytes);
    source.fail_reads_from(20000, EIO);
    const DiffOutcome outcome = compute_diff(source, target, 16);
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome.stats.source_blocks, 1250u);
    testing::expect_rebuilds_target(source_bytes, target_bytes, outcome.result);
    EXPECT_EQ(outcome.result.infos.front(), (DiffInfo{0, 20000, 0}));
    EXPECT_TRUE(outcome.result.has_new_data);
  }
}

TEST(ComputeDiff, ReadsTheFileItOpenedEvenIfThePathIsReplaced) {
  // A file renamed over the path after the open does not mix into the result.
  TempDir dir;
  const Bytes source_bytes = testing::random_bytes(10000, 6);
  const std::string source_path = dir.write("source", source_bytes);
  const std::string target_path = dir.write("target", source_bytes);
  FileInput source(source_path);
  FileInput target(target_path);
  const std::string other = dir.write("other", testing::random_bytes(10000, 7));
  ASSERT_EQ(std::rename(other.c_str(), source_path.c_str()), 0);
  const DiffOutcome outcome = compute_diff(source, target, 64);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(testing::records_of(outcome.result), (std::vector<DiffInfo>{{0, 10000, 0}}));
}

TEST(ComputeDiff, CancelledBeforeAndDuringTheWork) {
  const Bytes bytes = testing::random_bytes(4 << 20, 8);
  std::atomic<bool> cancel{true};
  DiffOptions options;
  options.cancel = &cancel;
  options.threads = 1;  // several rounds, so that a checkpoint follows the first
  MemoryInput source = memory_input(bytes);
  MemoryInput target = memory_input(bytes);
  const DiffOutcome before = compute_diff(source, target, 64, options);
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error->kind, ErrorKind::cancelled);

  // Raised from the scan's own progress report, once per chunk.
  cancel = false;
  ScanProgress progress;
  progress.context = &cancel;
  progress.report = [](void* context, std::uint64_t, std::uint64_t) {
    static_cast<std::atomic<bool>*>(context)->store(true);
  };
  options.progress = &progress;
  const DiffOutcome during = compute_diff(source, target, 64, options);
  ASSERT_FALSE(during.ok());
  EXPECT_EQ(during.error->kind, ErrorKind::cancelled);
  EXPECT_TRUE(during.result.infos.empty());
}

}  // namespace
}  // namespace varnick
