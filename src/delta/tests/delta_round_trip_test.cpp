// Deltas made from two inputs and applied again, all in memory: the rebuilt
// target equals the target, the digests are those of the bytes, and inputs
// that change or fail are refused rather than written down.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "varnick/format/delta_applier.hpp"
#include "varnick/format/delta_errors.hpp"
#include "varnick/format/delta_reader.hpp"
#include "delta_test_support.hpp"
#include "varnick/making/delta_writer.hpp"
#include "varnick/making/hashing_input.hpp"

namespace varnick::delta::testing {
namespace {

Bytes make_delta(const Bytes& source, const Bytes& target, std::int32_t block_size,
                 std::uint64_t version = kFormatVersion2, int level = kDefaultLevel, unsigned threads = 0) {
  MemoryInput source_input(source), target_input(target);
  DiffOptions comparison;
  comparison.threads = threads;
  const DeltaPlan plan = plan_delta(source_input, target_input, block_size, comparison);
  WriteOptions options;
  options.version = version;
  options.level = level;
  options.threads = threads;
  MemorySink out;
  write_delta(plan, &source_input, target_input, out, options);
  return out.bytes();
}

Bytes rebuilt_from(const Bytes& source, const Bytes& delta, bool length_known = true) {
  MemoryInput source_input(source);
  MemorySource stream(delta, length_known);
  DeltaReader reader(stream);
  check_source(source_input, reader.header());
  MemorySink out;
  rebuild_target(source_input, reader, out);
  return out.bytes();
}

struct Pair {
  const char* name;
  Bytes source, target;
};

std::vector<Pair> pairs() {
  const Bytes base = random_bytes(20000, 3);
  Bytes edited(base.begin(), base.begin() + 5000);
  edited = edited + bytes_of("INSERTED") + Bytes(base.begin() + 5000, base.begin() + 12000) +
           Bytes(base.begin() + 12500, base.end()) + Bytes(base.begin(), base.begin() + 700);
  Bytes swapped(base.begin() + 10000, base.end());
  swapped = swapped + Bytes(base.begin(), base.begin() + 10000);
  return {
      {"empty_both", {}, {}},
      {"empty_target", base, {}},
      {"empty_source", {}, cut_to(base, 3000)},
      {"identical", base, base},
      {"edited", base, edited},
      {"swapped_halves", base, swapped},
      {"unrelated", base, random_bytes(15000, 4)},
      {"repeated", Bytes(4000, 'a'), Bytes(6001, 'a')},
  };
}

// The records a reader hands on, with a repeated copy counted as one.
std::vector<RecordHead> records_of(const Bytes& delta) {
  MemorySource stream(delta);
  DeltaReader reader(stream);
  std::vector<RecordHead> records;
  while (const auto record = reader.next()) records.push_back(*record);
  return records;
}

TEST(DeltaRoundTrip, RebuildsTheTargetAtEveryBlockLengthInBothVersions) {
  for (const Pair& pair : pairs()) {
    for (const std::int32_t block_size : {0, 1, 7, 64, 100000}) {
      for (const std::uint64_t version : {kFormatVersion1, kFormatVersion2, kFormatVersion3}) {
        SCOPED_TRACE(std::string(pair.name) + " at block length " + std::to_string(block_size) + ", version " +
                     std::to_string(version));
        const Bytes delta = make_delta(pair.source, pair.target, block_size, version);
        MemorySource stream(delta);
        const DeltaHeader header = check_delta(stream);
        EXPECT_EQ(header.version, version);
        EXPECT_EQ(header.source_size, pair.source.size());
        EXPECT_EQ(header.source_sha256, sha256_of(pair.source));
        EXPECT_EQ(header.target_size, pair.target.size());
        EXPECT_EQ(header.target_sha256, sha256_of(pair.target));
        EXPECT_EQ(rebuilt_from(pair.source, delta), pair.target);
        EXPECT_EQ(rebuilt_from(pair.source, delta, /*length_known=*/false), pair.target);
      }
    }
  }
}

// Identical files are one instruction and a delta of a header's size, at
// any block length and whatever the bytes: a run of one byte value is one
// copy repeated, other bytes one copy of the whole.
TEST(DeltaRoundTrip, IdenticalFilesAreOneInstruction) {
  const std::pair<const char*, Bytes> files[] = {
      {"random", random_bytes(300000, 12)}, {"zeros", Bytes(1 << 20, 0)}, {"pattern", [] {
         Bytes b;
         for (int i = 0; i < 5000; ++i) b = b + bytes_of("0123456789abcdef");
         return b;
       }()}};
  for (const auto& [name, bytes] : files) {
    for (const std::int32_t block_size : {0, 16, 64, 4096}) {
      SCOPED_TRACE(std::string(name) + " at block length " + std::to_string(block_size));
      const Bytes delta = make_delta(bytes, bytes, block_size);
      EXPECT_EQ(records_of(delta).size(), 1u);
      EXPECT_LE(delta.size(), 200u);
      EXPECT_EQ(rebuilt_from(bytes, delta), bytes);
    }
  }
}

// New bytes that compress are stored compressed, more so at a higher
// level; the instructions of a regular edit compress to little.
TEST(DeltaRoundTrip, NewBytesAreCompressed) {
  const Bytes source = random_bytes(200000, 13);
  Bytes text;
  while (text.size() < 100000) text = text + bytes_of("the quick brown fox jumps over the lazy dog " + std::to_string(text.size()));
  const Bytes target = cut_to(source, 100000) + text + Bytes(source.begin() + 100000, source.end());
  const Bytes version_1 = make_delta(source, target, 64, kFormatVersion1);
  const Bytes fast = make_delta(source, target, 64, kFormatVersion2, 1);
  const Bytes small = make_delta(source, target, 64, kFormatVersion2, 19);
  EXPECT_GT(version_1.size(), text.size());
  EXPECT_LT(fast.size(), text.size() / 4);
  EXPECT_LT(small.size(), text.size() / 4);
  for (const Bytes* delta : {&version_1, &fast, &small}) EXPECT_EQ(rebuilt_from(source, *delta), target);
}

// New bytes that are near-copies of the source at a grain finer than the
// block length (every line of every other paragraph edited, so that no
// block of it matches) compress against the batch's reference, the source
// around the copies beside them, to a fraction of what they take alone,
// which a delta made without the source's bytes shows; both rebuild the
// target, and a reader without the source accepts both.
TEST(DeltaRoundTrip, NearCopiesCompressAgainstTheSource) {
  Bytes source, target;
  std::mt19937 random(16);
  for (int i = 0; i < 4000; ++i) {
    const std::string line = "entry " + std::to_string(i) + " holds " + std::to_string(random() % 100000) +
                             " and item-" + std::to_string(random() % 977) + ";\n";
    source = source + bytes_of(line);
    std::string edited = line;
    if (i / 10 % 2 == 1) edited.replace(edited.find("holds"), 5, "keeps");
    target = target + bytes_of(edited);
  }
  for (const int level : {1, kDefaultLevel, kMaxLevel}) {
    SCOPED_TRACE("level " + std::to_string(level));
    MemoryInput source_input(source), target_input(target);
    const DeltaPlan plan = plan_delta(source_input, target_input, 64);
    WriteOptions options;
    options.level = level;
    MemorySink with_reference, without;
    write_delta(plan, &source_input, target_input, with_reference, options);
    write_delta(plan, nullptr, target_input, without, options);
    EXPECT_LT(with_reference.bytes().size(), without.bytes().size() / 2);
    for (const MemorySink* delta : {&with_reference, &without}) {
      EXPECT_EQ(rebuilt_from(source, delta->bytes()), target);
      EXPECT_EQ(rebuilt_from(source, delta->bytes(), /*length_known=*/false), target);
      MemorySource stream(delta->bytes());
      EXPECT_EQ(check_delta(stream).target_sha256, sha256_of(target));
    }
  }
}

// Batches are compressed on several workers and written in the order they
// were gathered: the same bytes as on one, across several batches (edited
// text against its reference, then megabytes of new bytes alone).
TEST(DeltaRoundTrip, TheDeltaIsTheSameWhateverTheWorkers) {
  Bytes source, target;
  std::mt19937 random(17);
  for (int i = 0; i < 20000; ++i) {
    const std::string line = "entry " + std::to_string(i) + " holds " + std::to_string(random() % 100000) + ";\n";
    const std::string edited = i / 10 % 2 == 1 ? line.substr(0, line.size() - 2) + "!;\n" : line;
    source.insert(source.end(), line.begin(), line.end());
    target.insert(target.end(), edited.begin(), edited.end());
  }
  const Bytes noise = random_bytes(5 << 20, 18);
  target.insert(target.end(), noise.begin(), noise.end());
  std::vector<Bytes> deltas;
  for (const unsigned threads : {1u, 3u, 8u, 0u}) deltas.push_back(make_delta(source, target, 64, kFormatVersion2, 1, threads));
  // Batch heads, section after section, to the end mark.
  const ByteSpan delta(deltas[0]);
  std::size_t at = decode_header(delta, delta.size()).length, batches = 0;
  for (;;) {
    const auto head = decode_batch_head(delta.subspan(at), at, delta.size() - at, kFormatVersion2);
    at += head.length + head.value.instruction_frame_bytes + head.value.data_frame_bytes;
    if (head.value.instruction_count == 0) break;
    ++batches;
  }
  EXPECT_GE(batches, 3u);
  EXPECT_EQ(deltas[1], deltas[0]);
  EXPECT_EQ(deltas[2], deltas[0]);
  EXPECT_EQ(deltas[3], deltas[0]);
  EXPECT_EQ(rebuilt_from(source, deltas[0]), target);
}

TEST(DeltaRoundTrip, TheDocumentedExamples) {
  EXPECT_EQ(make_delta(kSource, kTarget, 4, kFormatVersion1), example_delta());
  EXPECT_EQ(rebuilt_from(kSource, example_delta()), kTarget);
  EXPECT_EQ(make_delta(kSource, kTarget, 4), example_v2());
  EXPECT_EQ(rebuilt_from(kSource, example_v2()), kTarget);
  EXPECT_EQ(make_delta(kSource, kTargetV3, 4, kFormatVersion3), example_v3());
  EXPECT_EQ(rebuilt_from(kSource, example_v3()), kTargetV3);
}

// Megabytes of new bytes that do not compress are stored in raw zstd
// blocks, barely larger than themselves; those that do are compressed, and
// both come back whole, across several batches.
TEST(DeltaRoundTrip, LongNewBytesAreStoredOrCompressedAsTheyDeserve) {
  const Bytes source = random_bytes(100000, 14);
  const Bytes noise = random_bytes(5 << 20, 15);
  Bytes text;
  while (text.size() < (5u << 20)) {
    const std::string record = "record " + std::to_string(text.size() % 977) + ";";
    text.insert(text.end(), record.begin(), record.end());
  }
  for (const Bytes* target : std::initializer_list<const Bytes*>{&noise, &text}) {
    const Bytes delta = make_delta(source, *target, 64);
    EXPECT_EQ(rebuilt_from(source, delta), *target);
    EXPECT_EQ(rebuilt_from(source, delta, /*length_known=*/false), *target);
    if (target == &noise) {
      EXPECT_LT(delta.size(), noise.size() + noise.size() / 500);
    } else {
      EXPECT_LT(delta.size(), text.size() / 20);
    }
  }
}

TEST(DeltaRoundTrip, AWrongSourceIsRefusedBeforeAnyRecord) {
  const Bytes delta = example_delta();
  for (Bytes wrong : {bytes_of("0123456789ABCDE!"), bytes_of("0123456789ABCDE"), Bytes()}) {
    MemoryInput input(wrong);
    MemorySource stream(delta);
    DeltaReader reader(stream);
    try {
      check_source(input, reader.header());
      FAIL() << "accepted";
    } catch (const FileProblem& problem) {
      EXPECT_EQ(problem.before(), "wrong source: ");
      EXPECT_NE(problem.after().find("has " + std::to_string(wrong.size()) + " bytes"), std::string::npos);
    }
  }
}

// A delta whose records are well formed but whose bytes are not the target's
// (the new data was altered) is refused at the end, by the target's digest.
TEST(DeltaRoundTrip, AlteredNewDataIsRefusedByTheDigest) {
  Bytes version_1 = example_delta();
  version_1[version_1.size() - 1] = 'z';
  const Bytes version_2 = header_v2() + batch_of(kInstructions, bytes_of("xxyz")) + Bytes{0};
  for (const Bytes& delta : {version_1, version_2}) {
    MemorySink out;
    MemoryInput source(kSource);
    MemorySource stream(delta);
    DeltaReader reader(stream);
    check_source(source, reader.header());
    EXPECT_THROW(rebuild_target(source, reader, out), FileProblem);
  }
}

TEST(HashingInput, HashesFrontToBackReadsOnly) {
  const Bytes bytes = random_bytes(1000, 5);
  MemoryInput inner(bytes);
  HashingInput input(inner);
  std::uint8_t buffer[1000];
  EXPECT_EQ(input.read_at(buffer, 300, 0), 300u);
  EXPECT_EQ(input.read_at(buffer, 100, 50), 100u);   // behind: left out
  EXPECT_EQ(input.read_at(buffer, 400, 200), 400u);  // overlaps: 300..600 hashed
  EXPECT_EQ(input.read_at(buffer, 100, 800), 100u);  // ahead of a gap: left out
  EXPECT_EQ(input.hashed_bytes(), 600u);
  EXPECT_FALSE(input.read_to_end());
  EXPECT_EQ(input.read_at(buffer, 1000, 600), 400u);
  EXPECT_TRUE(input.read_to_end());
  EXPECT_EQ(input.finish(), sha256_of(bytes));
}

TEST(HashingInput, MirrorsTheInnerInputsState) {
  const Bytes bytes = random_bytes(100, 6);
  MemoryInput closed(bytes, "closed");
  closed.fail_open(ENOENT);
  HashingInput wrapped_closed(closed);
  EXPECT_FALSE(wrapped_closed.is_open());
  EXPECT_EQ(wrapped_closed.open_error().error_number, ENOENT);
  EXPECT_EQ(wrapped_closed.name(), "closed");

  MemoryInput failing(bytes);
  failing.fail_reads_from(50, EIO);
  HashingInput wrapped_failing(failing);
  std::uint8_t buffer[100];
  EXPECT_EQ(wrapped_failing.read_at(buffer, 100, 0), 50u);
  EXPECT_TRUE(wrapped_failing.read_failed());
  EXPECT_EQ(wrapped_failing.read_error().error_number, EIO);
  EXPECT_FALSE(wrapped_failing.read_to_end());
}

// An input whose bytes differ from one read to the next, as a file being
// written meanwhile: its first front-to-back pass sees `before`, every later
// read `after`.
class ChangingInput final : public Input {
 public:
  ChangingInput(Bytes before, Bytes after, bool announce_length)
      : before_(std::move(before)), after_(std::move(after)), announce_length_(announce_length) {
    name_ = "changing";
  }
  std::uint64_t size_hint() const noexcept override { return announce_length_ ? before_.size() : 0; }
  std::size_t read_at(void* buffer, std::size_t length, std::uint64_t offset) noexcept override {
    const Bytes& bytes = offset == position_ && !passed_ ? before_ : after_;
    const std::size_t n = offset >= bytes.size() ? 0 : std::min<std::size_t>(length, bytes.size() - offset);
    std::memcpy(buffer, bytes.data() + offset, n);
    if (&bytes == &before_) {
      position_ += n;
      if (n < length) passed_ = true;
    }
    return n;
  }

 private:
  Bytes before_, after_;
  bool announce_length_;
  std::uint64_t position_ = 0;
  bool passed_ = false;
};

// A delta written from the comparison's records, the source's size and its
// SHA-256 alone, as from a signature: the source given to the writer fails
// at its first byte, and the delta still rebuilds the target from the real
// source.
TEST(DeltaWriter, WritesADeltaWithoutReadingTheSource) {
  for (const Pair& pair : pairs()) {
    for (const std::int32_t block_size : {0, 7, 64}) {
      SCOPED_TRACE(std::string(pair.name) + " at block length " + std::to_string(block_size));
      MemoryInput source_input(pair.source), target_input(pair.target);
      const DeltaPlan plan = plan_delta(source_input, target_input, block_size);
      MemorySink out;
      write_delta(plan, nullptr, target_input, out);
      EXPECT_EQ(rebuilt_from(pair.source, out.bytes()), pair.target);
      EXPECT_EQ(rebuilt_from(pair.source, out.bytes(), /*length_known=*/false), pair.target);
    }
  }
}

TEST(DeltaWriter, RefusesATargetThatShrankBeforeItsNewDataWasCopied) {
  const Bytes source = random_bytes(5000, 7);
  const Bytes target = random_bytes(3000, 8);
  ChangingInput changing(target, cut_to(target, 1000), true);
  MemoryInput source_input(source);
  const DeltaPlan plan = plan_delta(source_input, changing, 64);
  for (const std::uint64_t version : {kFormatVersion1, kFormatVersion2, kFormatVersion3}) {
    MemorySink out;
    WriteOptions options;
    options.version = version;
    EXPECT_THROW(write_delta(plan, &source_input, changing, out, options), FileProblem);
  }
}

// A source that fails part-way would give a digest of part of it: refused,
// with the read's reason, although the engine alone would go on.
TEST(DeltaWriter, RefusesASourceWhoseReadFails) {
  const Bytes source = random_bytes(5000, 9);
  MemoryInput source_input(source, "src");
  source_input.fail_reads_from(2000, EIO);
  MemoryInput target_input(source);
  try {
    plan_delta(source_input, target_input, 64);
    FAIL() << "accepted";
  } catch (const EngineError& error) {
    EXPECT_EQ(error.error().kind, ErrorKind::cannot_read);
    EXPECT_EQ(error.error().error_number, EIO);
    EXPECT_EQ(error.error().path, "src");
  }
}

TEST(DeltaWriter, RefusesInputsThatCannotBeOpened) {
  const Bytes bytes = random_bytes(100, 10);
  MemoryInput closed(bytes, "gone"), open(bytes);
  closed.fail_open(ENOENT);
  for (const bool source_closed : {true, false}) {
    try {
      plan_delta(source_closed ? closed : open, source_closed ? open : closed, 0);
      FAIL() << "accepted";
    } catch (const EngineError& error) {
      EXPECT_EQ(error.error().kind, ErrorKind::cannot_open);
      EXPECT_EQ(error.error().path, "gone");
    }
  }
}

TEST(DeltaWriter, ARaisedCancelFlagStopsIt) {
  const Bytes bytes = random_bytes(100000, 11);
  MemoryInput source(bytes), target(bytes);
  std::atomic<bool> cancel{true};
  DiffOptions options;
  options.cancel = &cancel;
  EXPECT_THROW(plan_delta(source, target, 64, options), Cancelled);
  cancel = false;
  const DeltaPlan plan = plan_delta(source, target, 64, options);
  cancel = true;
  MemorySink out;
  EXPECT_THROW(write_delta(plan, &source, target, out, {}, &cancel), Cancelled);
}

}  // namespace
}  // namespace varnick::delta::testing

namespace varnick::delta::testing {
namespace {

// Bytes that mostly agree with the source beside a copy become copies with
// differences in version 3: a byte changed every 300 (as addresses shifted
// through code), with and without bytes inserted between (the copies after
// them on another diagonal); and one changed byte, a difference between two
// copies, which join it when they are short.
// A batch gathered into the buffers of one written before, which had a
// reference, has none of its own when it has no new bytes: version 3's
// batches of differences alone, after one of new bytes near copies. The
// reader refuses a reference in a batch without new bytes, and the stale
// one made the delta depend on the number of workers.
TEST(DeltaRoundTrip, ABatchOfDifferencesAloneHasNoReference) {
  const Bytes source = random_bytes(8 << 20, 45);
  Bytes target;
  // New bytes the reference serves: 48 bytes from a little before each gap.
  for (std::ptrdiff_t at = 0; at < (1 << 20); at += 10000) {
    target.insert(target.end(), source.begin() + at, source.begin() + at + 10000);
    target.insert(target.end(), source.begin() + at + 9000, source.begin() + at + 9048);
  }
  const std::size_t edited_from = target.size();
  target.insert(target.end(), source.begin() + (1 << 20), source.begin() + (7 << 20));
  for (std::size_t i = edited_from + 150; i < target.size(); i += 256) target[i] ^= 0x40;
  std::vector<Bytes> deltas;
  for (const unsigned threads : {1u, 3u, 0u}) deltas.push_back(make_delta(source, target, 64, kFormatVersion3, 1, threads));
  EXPECT_EQ(rebuilt_from(source, deltas[0]), target);
  EXPECT_EQ(deltas[1], deltas[0]);
  EXPECT_EQ(deltas[2], deltas[0]);
}

// Differences dense enough that their positions and values, each tens of
// KiB a batch, are compressed beside each other: the delta is the same
// bytes for any number of threads, and rebuilds the target.
TEST(DeltaRoundTrip, DenseDifferencesAreTheSameWhateverTheThreads) {
  const Bytes source = random_bytes(5 << 20, 46);
  Bytes target = source;
  for (std::size_t i = 20; i < target.size(); i += 100) target[i] = static_cast<std::uint8_t>(target[i] + 1 + i % 7);
  std::vector<Bytes> deltas;
  for (const unsigned threads : {1u, 3u, 0u}) deltas.push_back(make_delta(source, target, 64, kFormatVersion3, 3, threads));
  EXPECT_EQ(rebuilt_from(source, deltas[0]), target);
  EXPECT_EQ(deltas[1], deltas[0]);
  EXPECT_EQ(deltas[2], deltas[0]);
}

TEST(ApproximateMatches, DifferencesMakeSparseEditsSmall) {
  const Bytes source = random_bytes(1 << 20, 41);
  Bytes edited = source;
  for (std::size_t i = 150; i < edited.size(); i += 300) edited[i] = static_cast<std::uint8_t>(edited[i] + 16);
  Bytes inserted = cut_to(edited, 300000) + random_bytes(37, 42) + Bytes(edited.begin() + 300000, edited.end());
  inserted.insert(inserted.begin() + 700000, source.begin() + 5000, source.begin() + 5100);
  for (const auto& [name, target] : {std::pair{"edited", edited}, std::pair{"inserted", inserted}}) {
    SCOPED_TRACE(name);
    const Bytes version_2 = make_delta(source, target, 64, kFormatVersion2);
    const Bytes version_3 = make_delta(source, target, 64, kFormatVersion3);
    EXPECT_EQ(rebuilt_from(source, version_3), target);
    EXPECT_EQ(rebuilt_from(source, version_3, /*length_known=*/false), target);
    // Version 2 sends each changed byte with the copy around it; version 3
    // a difference byte among zeros.
    EXPECT_LT(version_3.size() * 3, version_2.size()) << version_3.size() << " against " << version_2.size();
  }
  Bytes one = source;
  one[400000] ^= 1;
  const Bytes delta = make_delta(source, one, 64, kFormatVersion3);
  EXPECT_EQ(records_of(delta), (std::vector<RecordHead>{{RecordKind::copy, 0, 400000},
                                                        {RecordKind::copy_with_differences, 400000, 1},
                                                        {RecordKind::copy, 400001, source.size() - 400001}}));
  EXPECT_EQ(rebuilt_from(source, delta), one);
  const Bytes short_source = cut_to(source, 3000);
  Bytes short_one = short_source;
  short_one[1000] ^= 1;
  const Bytes joined = make_delta(short_source, short_one, 64, kFormatVersion3);
  EXPECT_EQ(records_of(joined), (std::vector<RecordHead>{{RecordKind::copy_with_differences, 0, 3000}}));
  EXPECT_EQ(rebuilt_from(short_source, joined), short_one);
}

// A short gap in place whose bytes mostly differ (a tar header's
// timestamp) is a copy with differences once an eighth of it agrees, and
// new bytes below that.
TEST(ApproximateMatches, AShortGapInPlaceIsDifferencesWhenAnEighthAgrees) {
  const Bytes source = random_bytes(1 << 20, 63);
  struct Case {
    std::uint64_t length;
    std::vector<std::uint64_t> agreeing;  // inside the gap, from its start
    bool differences;
  };
  const Case cases[] = {
      {20, {5, 10, 15}, true},     // 3 of 20
      {20, {7, 14}, false},        // 2 of 20
      {32, {4, 12, 20, 28}, true}, // 4 of 32
      {40, {4, 12, 20, 28}, false},  // past the short gaps, under half
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("gap of " + std::to_string(c.length));
    constexpr std::uint64_t kAt = 400000;
    Bytes target = source;
    for (std::uint64_t i = 0; i < c.length; ++i) {
      if (std::find(c.agreeing.begin(), c.agreeing.end(), i) == c.agreeing.end()) target[kAt + i] ^= 0x55;
    }
    const Bytes delta = make_delta(source, target, 64, kFormatVersion3);
    EXPECT_EQ(rebuilt_from(source, delta), target);
    const RecordHead gap = c.differences ? RecordHead{RecordKind::copy_with_differences, kAt, c.length}
                                         : RecordHead{RecordKind::new_data, 0, c.length};
    EXPECT_EQ(records_of(delta), (std::vector<RecordHead>{{RecordKind::copy, 0, kAt},
                                                          gap,
                                                          {RecordKind::copy, kAt + c.length,
                                                           source.size() - kAt - c.length}}));
  }
}

// Bytes a few places off within a copy with differences (a SQLite page
// whose cell pointers moved two bytes on when a cell was removed): too short
// for a block of the comparison, they become a copy of their own along
// their diagonal, not differences that are all nonzero.
TEST(ApproximateMatches, AStretchAFewBytesOffIsCopiedAlongItsOwnDiagonal) {
  const Bytes source = random_bytes(1 << 20, 65);
  constexpr std::size_t kAt = 600000;  // a block boundary
  const auto part = [&](std::size_t from, std::size_t to) {
    return Bytes(source.begin() + static_cast<std::ptrdiff_t>(from), source.begin() + static_cast<std::ptrdiff_t>(to));
  };
  const auto joined = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  struct Case {
    const char* name;
    Bytes target;
    std::int64_t shift;  // the stretch's source offset minus its target offset; 0: none
    std::size_t last_change;  // past the stretch, in the block after it
  };
  Bytes changed = source;
  for (std::size_t i = kAt + 10; i < kAt + 70; ++i) changed[i] ^= 0x5A;
  const Case cases[] = {
      {"two bytes on", joined({part(0, kAt + 10), part(kAt + 12, kAt + 72), {'x', 'y'}, part(kAt + 72, source.size())}),
       2, 190},
      {"three bytes back",
       joined({part(0, kAt + 10), {'a', 'b', 'c'}, part(kAt + 10, kAt + 50), part(kAt + 53, source.size())}), -3, 100},
      {"changed in place", changed, 0, 190},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.target.size(), source.size());
    // A byte changed on either side, so that the stretch lies inside a
    // copy with differences, as a page's pointers do among its changes.
    Bytes target = c.target;
    target[kAt + 1] ^= 1;
    target[kAt + c.last_change] ^= 1;
    const Bytes delta = make_delta(source, target, 64, kFormatVersion3);
    EXPECT_EQ(rebuilt_from(source, delta), target);
    std::uint64_t at = 0, off_diagonal = 0;
    for (const RecordHead& r : records_of(delta)) {
      if (r.kind != RecordKind::new_data && r.source_offset != at) {
        EXPECT_EQ(static_cast<std::int64_t>(r.source_offset - at), c.shift);
        off_diagonal += r.size;
      }
      at += r.size;
    }
    if (c.shift != 0) {
      EXPECT_GE(off_diagonal, 36u);
      EXPECT_LE(off_diagonal, 60u);
    } else {
      EXPECT_EQ(off_diagonal, 0u);
    }
  }
}

// Code moved by a rebuild: pieces of the source from anywhere, each with a
// byte changed every 20 (an address), so that no block of 64 matches. Seeds
// find where each piece comes from, and it becomes a copy with differences:
// without them every byte is new.
// An input that reads as a file does, a piece at a time: what the writer
// reads through its caches, where an input held in memory is read as it is.
class PiecewiseInput final : public Input {
 public:
  explicit PiecewiseInput(const Bytes& bytes) : bytes_(bytes) {}
  std::uint64_t size_hint() const noexcept override { return bytes_.size(); }
  std::size_t read_at(void* buffer, std::size_t length, std::uint64_t offset) noexcept override {
    if (offset >= bytes_.size()) return 0;
    const std::size_t n = std::min<std::size_t>(length, bytes_.size() - static_cast<std::size_t>(offset));
    std::memcpy(buffer, bytes_.data() + offset, n);
    return n;
  }

 private:
  const Bytes& bytes_;
};

// The same delta whichever way its inputs are read: held in memory and
// planned with the digests beside the comparison, held and planned through
// the hashing inputs, or read a piece at a time through the caches.
TEST(DeltaWriter, TheDeltaIsTheSameFromMemoryAndThroughTheCaches) {
  Bytes source, target;
  std::mt19937 random(19);
  for (int i = 0; i < 30000; ++i) {
    const std::string line = "entry " + std::to_string(i) + " holds " + std::to_string(random() % 100000) + ";\n";
    std::string edited = line;
    if (i % 7 == 3) edited[edited.size() - 3] = '#';
    if (i % 1000 == 500) edited += "inserted " + std::to_string(random()) + "\n";
    source.insert(source.end(), line.begin(), line.end());
    target.insert(target.end(), edited.begin(), edited.end());
  }
  std::vector<Pair> cases = pairs();
  cases.push_back({"edited_lines", source, target});
  for (const Pair& pair : cases) {
    for (const std::uint64_t version : {kFormatVersion2, kFormatVersion3}) {
      SCOPED_TRACE(std::string(pair.name) + " version " + std::to_string(version));
      WriteOptions options;
      options.version = version;
      MemoryInput source_input(pair.source), target_input(pair.target);
      const DeltaPlan held = plan_delta(HeldBytes{pair.source, "source"}, HeldBytes{pair.target, "target"}, 0);
      MemorySink from_memory;
      write_delta(held, &source_input, target_input, from_memory, options);
      EXPECT_EQ(make_delta(pair.source, pair.target, 0, version), from_memory.bytes());
      PiecewiseInput source_pieces(pair.source), target_pieces(pair.target);
      const DeltaPlan read = plan_delta(source_pieces, target_pieces, 0);
      MemorySink through_caches;
      write_delta(read, &source_pieces, target_pieces, through_caches, options);
      EXPECT_EQ(through_caches.bytes(), from_memory.bytes());
      EXPECT_EQ(rebuilt_from(pair.source, from_memory.bytes()), pair.target);
    }
  }
}

TEST(ApproximateMatches, SeedsFindMovedPiecesWithChangedBytes) {
  const Bytes source = random_bytes(1 << 20, 47);
  std::mt19937_64 random(48);
  Bytes target;
  for (int piece = 0; piece < 128; ++piece) {
    const std::size_t from = random() % (source.size() - 4096);
    const std::size_t at = target.size();
    target.insert(target.end(), source.begin() + static_cast<std::ptrdiff_t>(from),
                  source.begin() + static_cast<std::ptrdiff_t>(from + 4096));
    for (std::size_t i = at + random() % 20; i < target.size(); i += 20) ++target[i];
  }
  for (const int level : {kDefaultLevel, 19}) {
    SCOPED_TRACE("level " + std::to_string(level));
    std::vector<Bytes> deltas;
    for (const unsigned threads : {1u, 3u}) deltas.push_back(make_delta(source, target, 64, kFormatVersion3, level, threads));
    EXPECT_EQ(rebuilt_from(source, deltas[0]), target);
    EXPECT_EQ(deltas[1], deltas[0]);
    EXPECT_LT(deltas[0].size() * 8, target.size()) << deltas[0].size();
  }
}

// A target of short pieces of its source, each with a byte changed every
// few dozen, matches no block of the comparison: one gap, a seed in every
// piece, more than are looked for at once. The gap is closed in parts, each
// part's instructions taken before the next is looked at, and the delta
// rebuilds its target, as small as seeds make it, the same on any number
// of threads.
TEST(ApproximateMatches, AGapOfMoreSeedsThanAreLookedForAtOnceIsClosedInParts) {
  const Bytes source = random_bytes(1 << 20, 53);
  std::mt19937_64 random(54);
  Bytes target;
  while (target.size() < (3u << 20)) {
    const std::size_t from = random() % (source.size() - 300);
    const std::size_t at = target.size();
    target.insert(target.end(), source.begin() + static_cast<std::ptrdiff_t>(from),
                  source.begin() + static_cast<std::ptrdiff_t>(from + 300));
    for (std::size_t i = at + random() % 40; i < target.size(); i += 40) ++target[i];
  }
  const Bytes delta = make_delta(source, target, 64, kFormatVersion3, kDefaultLevel, 1);
  EXPECT_EQ(rebuilt_from(source, delta), target);
  EXPECT_LT(delta.size() * 8, target.size()) << delta.size();
  EXPECT_EQ(make_delta(source, target, 64, kFormatVersion3, kDefaultLevel, 3), delta);
}

// Pages of a project's documentation: each a head of its own, boilerplate
// that every page shares, then a body of its own; the new release makes
// every head 4 bytes longer (a date), which shifts the rest of its page.
// The comparison points each page's boilerplate at its first occurrence in
// the source; the boilerplate is taken from the page's own source instead,
// along the body's diagonal, and joins the body as one copy.
TEST(ApproximateMatches, BytesFoundElsewhereAfterAShiftFollowTheCopyAfterThem) {
  const Bytes boilerplate = random_bytes(1500, 61);
  constexpr int kPages = 40;
  Bytes source, target;
  std::vector<std::size_t> source_pages, target_pages;
  for (int page = 0; page < kPages; ++page) {
    const Bytes head = random_bytes(200, 100 + page), body = random_bytes(16 << 10, 200 + page);
    source_pages.push_back(source.size());
    target_pages.push_back(target.size());
    source = source + head + boilerplate + body;
    target = target + cut_to(head, 150) + bytes_of("2024") + Bytes(head.begin() + 150, head.end()) + boilerplate + body;
  }
  source_pages.push_back(source.size());
  target_pages.push_back(target.size());
  const Bytes delta = make_delta(source, target, 64, kFormatVersion3);
  EXPECT_EQ(rebuilt_from(source, delta), target);
  const std::vector<RecordHead> records = records_of(delta);
  std::uint64_t at = 0;
  for (const RecordHead& record : records) {
    if (record.kind != RecordKind::new_data) {
      // Every copy starts in the source's page of the bytes it starts at
      // (and may run on into the next page's head, unchanged).
      const auto page = std::upper_bound(target_pages.begin(), target_pages.end(), at) - target_pages.begin() - 1;
      EXPECT_GE(record.source_offset, source_pages[page]) << "target offset " << at;
      EXPECT_LT(record.source_offset, source_pages[page + 1]) << "target offset " << at;
    }
    at += record.size;
  }
  // A copy to the insertion, its 4 bytes, one copy after: no more than
  // three records a page.
  EXPECT_LE(records.size(), 3u * kPages);
}

// Unrelated bytes stay new bytes: no growth scores, and the delta is no
// larger than version 2's.
TEST(ApproximateMatches, UnrelatedBytesStayNew) {
  const Bytes source = random_bytes(200000, 43);
  const Bytes target = cut_to(source, 50000) + random_bytes(100000, 44) + Bytes(source.begin() + 150000, source.end());
  const Bytes version_3 = make_delta(source, target, 64, kFormatVersion3);
  EXPECT_EQ(rebuilt_from(source, version_3), target);
  EXPECT_LE(version_3.size(), make_delta(source, target, 64, kFormatVersion2).size() + 8);
}

}  // namespace
}  // namespace varnick::delta::testing

namespace varnick::delta::testing {
namespace {

// Unrelated files at a block length of a few bytes match a byte or two at a
// time: a batch whose instructions would take more than its target bytes
// stores those bytes instead, so that no delta passes its target by more
// than its header and 0.1%.
TEST(DeltaWriter, NeverMuchLargerThanItsTarget) {
  const Bytes source = random_bytes(3000, 45);
  const Bytes target = random_bytes(300000, 46);
  for (const std::uint64_t version : {kFormatVersion2, kFormatVersion3}) {
    for (const std::int32_t block_size : {1, 2, 3}) {
      SCOPED_TRACE("version " + std::to_string(version) + ", block length " + std::to_string(block_size));
      const Bytes delta = make_delta(source, target, block_size, version);
      const std::size_t header = decode_header(delta, delta.size()).length;
      EXPECT_LE(delta.size(), header + target.size() + target.size() / 1000);
      EXPECT_EQ(rebuilt_from(source, delta), target);
    }
  }
  // At block length 1 a byte of the source matches every byte of the
  // target, and copies grown through bytes that agree by chance fill a
  // batch's 2 MiB of differences with its plain copies beside them: a batch
  // of more than 2 MiB of target bytes, which gives way too.
  const Bytes larger = random_bytes(5 << 19, 49);
  const Bytes delta = make_delta(source, larger, 1, kFormatVersion3);
  const std::size_t header = decode_header(delta, delta.size()).length;
  EXPECT_LE(delta.size(), header + larger.size() + larger.size() / 1000);
  EXPECT_EQ(rebuilt_from(source, delta), larger);
}

// Version 2 codes each copy's offset from the copy before it, in any batch:
// a batch stored instead keeps its last copy, so that the copies of the
// batches after it still point where they did.
TEST(DeltaWriter, StoredBatchesKeepTheCopiesAfterThemInPlace) {
  const Bytes source = random_bytes(256 << 10, 47);
  // Unrelated bytes that the source matches two bytes at a time, more than
  // one stored batch holds, then a stretch of the source.
  const Bytes target = random_bytes(5 << 19, 48) + Bytes(source.begin() + 1000, source.begin() + 101000);
  for (const std::uint64_t version : {kFormatVersion2, kFormatVersion3}) {
    SCOPED_TRACE("version " + std::to_string(version));
    const Bytes delta = make_delta(source, target, 2, version);
    const std::size_t header = decode_header(delta, delta.size()).length;
    EXPECT_LE(delta.size(), header + target.size() + target.size() / 1000);
    EXPECT_EQ(rebuilt_from(source, delta), target);
  }
}

}  // namespace
}  // namespace varnick::delta::testing
