#include <gtest/gtest.h>

#include "block_index.hpp"
#include "failure.hpp"
#include "target_scan.hpp"
#include "test_support.hpp"

#include <atomic>
#include <random>
#include <utility>

namespace varnick {
namespace {

using testing::Bytes;

DiffResult scan_bytes(const BlockIndex& index, const Bytes& target, std::uint32_t block_size,
                      const DiffOptions& options = {}) {
  MemoryInput input = testing::memory_input(target);
  return scan_target(index, input, block_size, options);
}

DiffResult scan(const Bytes& source, const Bytes& target, std::uint32_t block_size,
               const DiffOptions& options = {}) {
  MemoryInput input = testing::memory_input(source);
  const BlockIndex index = build_block_index(input, block_size, options);
  return scan_bytes(index, target, block_size, options);
}

TEST(ScanTarget, RecordsForSmallTargets) {
  struct Case {
    Bytes target;
    std::vector<DiffInfo> records;
    bool has_match;
    bool has_new_data;
  };
  const std::int64_t N = kNewData;
  // Source ABCDEFGHIJ at block length 4: ABCD at 0, EFGH at 4, IJ at 8.
  const Case cases[] = {
      {"", {}, false, false},
      {"IJ", {{0, 2, 8}}, true, false},
      {"AB", {{0, 2, N}}, false, true},
      {"ABC", {{0, 3, N}}, false, true},
      {"ABCDEFGHIJ", {{0, 10, 0}}, true, false},
      {"ABCDEFGH", {{0, 8, 0}}, true, false},
      {"ABCDEFGHI", {{0, 8, 0}, {8, 1, N}}, true, true},
      {"ABCDEFGHIJK", {{0, 8, 0}, {8, 3, N}}, true, true},
      {"xyzABCDEFGHIJ", {{0, 3, N}, {3, 10, 0}}, true, true},
      {"xABCD", {{0, 1, N}, {1, 4, 0}}, true, true},
      {"ABCDABCDEFGHIJ", {{0, 4, 0}, {4, 10, 0}}, true, false},
      {"EFGHABCD", {{0, 4, 4}, {4, 4, 0}}, true, false},
      {"EFGHIJ", {{0, 6, 4}}, true, false},
      {"ABCDIJ", {{0, 4, 0}, {4, 2, 8}}, true, false},
      {"ABCDxy", {{0, 4, 0}, {4, 2, N}}, true, true},
      {"ABCDwxyz", {{0, 4, 0}, {4, 4, N}}, true, true},
      {"ABCDxEFGH", {{0, 4, 0}, {4, 1, N}, {5, 4, 4}}, true, true},
      {"qrstuvwxyz", {{0, 10, N}}, false, true},
      // The block IJ inside a remainder is not found: a remainder is looked
      // up only as a whole.
      {"xyABCDEFGHzIJ", {{0, 2, N}, {2, 8, 0}, {10, 3, N}}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const DiffResult result = scan("ABCDEFGHIJ", c.target, 4);
    EXPECT_EQ(testing::records_of(result), c.records);
    EXPECT_EQ(result.has_match, c.has_match);
    EXPECT_EQ(result.has_new_data, c.has_new_data);
  }
}

TEST(ScanTarget, ChunkBoundariesDoNotChangeTheRecords) {
  // On one thread, at block length 4, the buffer holds 32768 bytes (with
  // more, each round holds a range per thread, and these targets would
  // cross no boundary). Source bytes are below 128 and new bytes above, so
  // new bytes never match.
  DiffOptions one_thread;
  one_thread.threads = 1;
  const Bytes source = testing::random_bytes(32771, 21, 0, 127);
  const DiffResult same = scan(source, source, 4, one_thread);
  EXPECT_EQ(testing::records_of(same), (std::vector<DiffInfo>{{0, 32771, 0}}));

  // A run of unmatched windows that crosses the chunk boundary, ended by a
  // match that itself straddles it, then a run to the end.
  const Bytes fresh = testing::random_bytes(40000, 22, 128, 255);
  const Bytes target = fresh.substr(0, 32766) + source.substr(0, 8) + fresh.substr(0, 10);
  const DiffResult crossing = scan(source, target, 4, one_thread);
  EXPECT_EQ(testing::records_of(crossing),
            (std::vector<DiffInfo>{{0, 32766, kNewData}, {32766, 8, 0}, {32774, 10, kNewData}}));

  const DiffResult unrelated = scan(source, fresh, 4, one_thread);
  EXPECT_EQ(testing::records_of(unrelated), (std::vector<DiffInfo>{{0, 40000, kNewData}}));

  // Matches resumed after a carried remainder at the boundary.
  const Bytes shifted = "x" + source + "y" + source;
  const DiffResult twice = scan(source, shifted, 4, one_thread);
  testing::expect_rebuilds_target(source, shifted, twice);
  EXPECT_EQ(twice.infos.front(), (DiffInfo{0, 1, kNewData}));
}

TEST(ScanTarget, ReadFailureIsAnErrorNotAShortTarget) {
  BlockIndex index;
  const Bytes target = testing::random_bytes(100000, 24);
  for (const std::uint64_t failing : {0u, 1000u, 70000u}) {
    SCOPED_TRACE(failing);
    MemoryInput input = testing::memory_input(target, "target");
    input.fail_reads_from(failing, EIO);
    try {
      scan_target(index, input, 4);
      FAIL() << "a failing read passed for the end of the target";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.error().kind, ErrorKind::cannot_read);
      EXPECT_EQ(failure.error().error_number, EIO);
      EXPECT_EQ(failure.error().path, "target");
    }
  }
}

TEST(ParallelScan, StopsOnAFailedReadOrACancelInALaterRound) {
  // Rounds of a few KiB, so that the failure comes while other threads
  // walk the round before; none is left waiting for the others.
  const Bytes bytes = testing::random_bytes(200000, 25);
  MemoryInput source = testing::memory_input(bytes);
  const BlockIndex index = build_block_index(source, 16);
  const ScanLayout layout{1000, 1, 4};
  for (const unsigned threads : {0u, 2u}) {
    SCOPED_TRACE(threads);
    DiffOptions options;
    options.threads = threads;
    {
      MemoryInput target = testing::memory_input(bytes, "target");
      target.fail_reads_from(150000, EIO);
      try {
        scan_target(index, target, 16, options, layout, &source);
        FAIL() << "a failing read passed for the end of the target";
      } catch (const Failure& failure) {
        EXPECT_EQ(failure.error().kind, ErrorKind::cannot_read);
        EXPECT_EQ(failure.error().path, "target");
      }
    }
    {
      // Raised from the progress report of the tenth round read.
      struct Count {
        std::atomic<bool> cancel{false};
        int reports = 0;
      } count;
      ScanProgress progress;
      progress.context = &count;
      progress.report = [](void* context, std::uint64_t, std::uint64_t) {
        auto* counted = static_cast<Count*>(context);
        if (++counted->reports == 10) counted->cancel = true;
      };
      DiffOptions cancelled = options;
      cancelled.cancel = &count.cancel;
      cancelled.progress = &progress;
      MemoryInput target = testing::memory_input(bytes);
      try {
        scan_target(index, target, 16, cancelled, layout, &source);
        FAIL() << "the scan went on after the cancel";
      } catch (const Failure& failure) {
        EXPECT_EQ(failure.error().kind, ErrorKind::cancelled);
      }
      EXPECT_EQ(count.reports, 10);
    }
  }
}

TEST(ScanTarget, LargestBlockSize) {
  BlockIndex index;
  const DiffResult largest = scan_bytes(index, "xyz", kMaxBlockSize);
  EXPECT_EQ(testing::records_of(largest), (std::vector<DiffInfo>{{0, 3, kNewData}}));
}

TEST(ScanTarget, ReportsProgressOncePerChunk) {
  // At block length 4 one thread reads 32768 bytes at a time: 100000 bytes
  // take four reads.
  const Bytes target = testing::random_bytes(100000, 23);
  const Bytes source = "ABCDEFGHIJ";
  MemoryInput source_input = testing::memory_input(source);
  const BlockIndex index = build_block_index(source_input, 4);
  struct Seen {
    std::vector<std::uint64_t> scanned;
    std::uint64_t total = 0;
  } seen;
  ScanProgress progress;
  progress.context = &seen;
  progress.report = [](void* context, std::uint64_t scanned, std::uint64_t total) {
    static_cast<Seen*>(context)->scanned.push_back(scanned);
    static_cast<Seen*>(context)->total = total;
  };
  DiffOptions options;
  options.progress = &progress;
  options.threads = 1;
  const DiffResult result = scan_bytes(index, target, 4, options);
  EXPECT_EQ(seen.scanned, (std::vector<std::uint64_t>{32768, 65532, 98296, 100000}));
  EXPECT_EQ(seen.total, 100000u);
  // The same records as without a listener.
  EXPECT_EQ(testing::records_of(result), testing::records_of(scan_bytes(index, target, 4)));
}

TEST(AppendInfo, MergesOnlyContinuations) {
  DiffResult result;
  append_info(result, {0, 4, 8});
  append_info(result, {4, 4, 12});  // continues in both files: merged
  append_info(result, {8, 4, 0});   // jumps back in the source: new record
  EXPECT_EQ(testing::records_of(result), (std::vector<DiffInfo>{{0, 8, 8}, {8, 4, 0}}));
  EXPECT_TRUE(result.has_match);
  EXPECT_FALSE(result.has_new_data);
}

}  // namespace
}  // namespace varnick

namespace varnick {
namespace {

// The records of a scan on several threads are those of one thread, whatever
// the cut into ranges: tiny ranges put a seam at nearly every block, where
// the paths of neighbouring ranges meet at once, late, or never (a matching
// stretch at another phase). The one-thread scan looks every window up; the
// others compare the windows after a match with the source's bytes.
TEST(ParallelScan, EqualsTheSequentialScanAcrossEverySeam) {
  std::mt19937 engine(99);
  struct Pair {
    const char* name;
    Bytes source;
    Bytes target;
  };
  const Bytes base = testing::random_bytes(30000, 1, 'a', 'f');
  const Bytes random = testing::random_bytes(30000, 2);
  std::vector<Pair> pairs = {
      {"identical", random, random},
      {"shifted by one byte", random, "x" + random},
      {"unrelated", random, testing::random_bytes(30000, 3)},
      {"zeros", Bytes(20000, '\0'), Bytes(30001, '\0')},
      // Runs of zeros that the true path walks at another phase than the
      // ranges' block edges: walked again at its phase, or alone.
      {"zeros after a shift", Bytes(20000, '\0'), "x" + Bytes(30000, '\0') + "yz" + Bytes(5000, '\0') + "w"},
      // Runs of zeros, each at another phase: more than a round rewalks,
      // so that the true path goes on alone, up to a round's end.
      {"zeros broken at many phases", Bytes(2000, '\0'), [] {
         Bytes zeros;
         for (int run = 0; run < 300; ++run) zeros += Bytes(97 + run % 5, '\0') + "x";
         return zeros;
       }()},
      {"small alphabet", base, base.substr(7) + base.substr(0, 7)},
      {"repeated pattern", Bytes(500, 'a') + "bcd", Bytes(300, 'a') + "bcd" + Bytes(20000, 'a') + "bcdbcd"},
  };
  for (int round = 0; round < 4; ++round) {
    Bytes edited;
    while (edited.size() < 40000) {
      const std::size_t start = std::uniform_int_distribution<std::size_t>(0, random.size() - 1)(engine);
      edited += random.substr(start, std::uniform_int_distribution<std::size_t>(1, 4000)(engine));
      edited += testing::random_bytes(std::uniform_int_distribution<std::size_t>(0, 9)(engine), round);
    }
    pairs.push_back({"moved and edited", random, edited});
  }
  for (const Pair& pair : pairs) {
    for (const std::uint32_t block_size : {1u, 3u, 4u, 8u, 64u}) {
      MemoryInput source = testing::memory_input(pair.source);
      const BlockIndex index = build_block_index(source, block_size);
      DiffOptions sequential;
      sequential.threads = 1;
      const DiffResult expected = scan_bytes(index, pair.target, block_size, sequential);
      // The last: rounds long enough that, at one byte per block, their
      // matches are made into records in pieces on several threads.
      // Each on its own count of threads: all, or one or two, where the
      // scan's own thread walks most ranges and the rounds queue up.
      const std::pair<ScanLayout, unsigned> layouts[] = {{ScanLayout{1, 1, 7}, 0},     {ScanLayout{97, 2, 5}, 1},
                                                         {ScanLayout{5000, 1, 3}, 2},  {ScanLayout{1, 9, 16}, 0},
                                                         {ScanLayout{20000, 1, 2}, 0}, {ScanLayout{1, 1, 3}, 2}};
      for (const auto& [layout, threads] : layouts) {
        SCOPED_TRACE(::testing::Message() << pair.name << ", block " << block_size << ", ranges of "
                                          << layout.range_bytes << " bytes, " << layout.ranges << " per round, "
                                          << threads << " threads");
        // With the source to compare against after each match, as the
        // engine's entry point scans.
        MemoryInput target = testing::memory_input(pair.target);
        DiffOptions options;
        options.threads = threads;
        const DiffResult parallel = scan_target(index, target, block_size, options, layout, &source);
        ASSERT_EQ(testing::records_of(parallel), testing::records_of(expected));
        ASSERT_EQ(parallel.has_match, expected.has_match);
        ASSERT_EQ(parallel.has_new_data, expected.has_new_data);
      }
    }
  }
}


// An input whose size hint is not its length: one of unknown length (a
// pipe, a /proc file: 0), a file that grew or shrank after it was opened.
class Hinted final : public Input {
 public:
  Hinted(MemoryInput& inner, std::uint64_t hint) : inner_(inner), hint_(hint) { name_ = inner.name(); }
  std::uint64_t size_hint() const noexcept override { return hint_; }
  std::size_t read_at(void* buffer, std::size_t length, std::uint64_t offset) noexcept override {
    ++reads;
    return inner_.read_at(buffer, length, offset);
  }
  std::size_t read_shared(void* buffer, std::size_t length, std::uint64_t offset) const noexcept override {
    return inner_.read_shared(buffer, length, offset);
  }
  bool shares_reads() const noexcept override { return true; }
  bool reads_in_parallel() const noexcept override { return true; }
  std::atomic<std::size_t> reads{0};

 private:
  MemoryInput& inner_;
  std::uint64_t hint_;
};

TEST(ParallelScan, AWrongSizeHintChangesNoRecordAndAnUnknownOneReadsInFullRounds) {
  const Bytes random = testing::random_bytes(1 << 20, 7);
  Bytes edited;
  std::mt19937 engine(5);
  while (edited.size() < (6u << 20)) {
    const std::size_t start = std::uniform_int_distribution<std::size_t>(0, random.size() - 1)(engine);
    edited += random.substr(start, std::uniform_int_distribution<std::size_t>(1, 1 << 17)(engine));
    edited += Bytes(std::uniform_int_distribution<std::size_t>(0, 3000)(engine), '\0');
  }
  for (const std::uint32_t block_size : {64u, 4096u}) {
    MemoryInput source = testing::memory_input(random);
    const BlockIndex index = build_block_index(source, block_size);
    DiffOptions one;
    one.threads = 1;
    MemoryInput plain = testing::memory_input(edited);
    const DiffResult expected = scan_target(index, plain, block_size, one, &source);
    for (const std::uint64_t hint : {std::uint64_t{0}, std::uint64_t{1000}, std::uint64_t{edited.size()},
                                     std::uint64_t{1} << 40}) {
      for (const unsigned threads : {1u, 3u, 15u}) {
        SCOPED_TRACE(::testing::Message() << "block " << block_size << " hint " << hint << " threads " << threads);
        MemoryInput inner = testing::memory_input(edited);
        Hinted target(inner, hint);
        DiffOptions options;
        options.threads = threads;
        EXPECT_EQ(testing::records_of(scan_target(index, target, block_size, options, &source)),
                  testing::records_of(expected));
        // Unknown or far too small, the hint must not make rounds of a few
        // blocks: 6 MiB in rounds of 128 bytes would be 49,152 reads.
        if (hint <= 1000) {
          EXPECT_LT(target.reads.load(), 1000u);
        }
      }
    }
  }
}

}  // namespace
}  // namespace varnick
