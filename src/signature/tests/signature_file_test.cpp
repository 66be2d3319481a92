// Signature files written and read back, refused when malformed however they
// arrive, and deltas made from them that rebuild the target.
#include <gtest/gtest.h>

#include <random>

#include "varnick/format/delta_applier.hpp"
#include "varnick/format/delta_errors.hpp"
#include "varnick/format/delta_reader.hpp"
#include "delta_test_support.hpp"
#include "fetch_block_size.hpp"
#include "varnick/format/sha256.hpp"
#include "signature_delta.hpp"
#include "signature_reader.hpp"
#include "signature_writer.hpp"

namespace varnick::signature {
namespace {

using delta::testing::Bytes;
using delta::testing::bytes_of;

// Random bytes, about one in seven of them an 'x': runs of a repeated byte
// here and there, as in real files.
Bytes mostly_random_bytes(std::size_t length, std::uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(length);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random() % 7 == 0 ? 'x' : random());
  return bytes;
}

Bytes signature_of(const Bytes& source, std::int32_t block_size, bool length_known = true,
                   std::uint32_t version = kFormatVersion) {
  MemoryInput input(source);
  if (!length_known) input.hide_length();
  delta::MemorySink out;
  write_signature(input, block_size, out, {}, version);
  return out.bytes();
}

// Reads every block and the trailer; returns the blocks.
std::vector<BlockSignature> read_whole(const Bytes& file, bool length_known) {
  delta::MemorySource stream(file, length_known);
  SignatureReader reader(stream, "sig");
  std::vector<BlockSignature> blocks, batch(1000);
  while (const std::size_t n = reader.read_blocks(batch)) blocks.insert(blocks.end(), batch.begin(), batch.begin() + n);
  reader.rethrow_failure();
  EXPECT_EQ(blocks.size(), reader.block_count());
  reader.finish();
  return blocks;
}

TEST(SignatureFile, TheDocumentedExample) {
  const Bytes source = bytes_of("0123456789ABCDEF");
  const Bytes file = signature_of(source, 8);
  ASSERT_EQ(file.size(), 100u);
  const Bytes head = {'V', 'N', 'K', 'S', 'I', 'G', 'N', 'A', 1, 0, 0, 0, 8, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0,
                      0x94, 0x02, 0x70, 0x0B, 0x43, 0x50, 0x2E, 0x9E};
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 32), head);
  delta::Sha256 hash;
  hash.update(source.data(), source.size());
  const Sha256Digest digest = hash.finish();
  EXPECT_EQ(Bytes(file.end() - 32, file.end()), Bytes(digest.begin(), digest.end()));
}

TEST(SignatureFile, TheDocumentedExampleOfVersion2) {
  const Bytes source = bytes_of("0123456789ABCDEF");
  const Bytes file = signature_of(source, 8, true, kFetchFormatVersion);
  ASSERT_EQ(file.size(), 80u);
  const Bytes head = {'V', 'N', 'K', 'S', 'I', 'G', 'N', 'A', 2, 0, 0, 0, 8, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0,
                      4, 0, 0, 0,                                              // digest length 4
                      0x94, 0x02, 0x70, 0x0B, 0x43, 0x50, 0x2E, 0x9E, 0xC3, 0x17,  // "01234567"
                      0xFE, 0x02, 0x23, 0x0D, 0x2C, 0x7E, 0x51, 0xA5, 0x7F, 0xA3};  // "89ABCDEF"
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 48), head);
  delta::Sha256 hash;
  hash.update(source.data(), source.size());
  const Sha256Digest digest = hash.finish();
  EXPECT_EQ(Bytes(file.end() - 32, file.end()), Bytes(digest.begin(), digest.end()));
}

TEST(SignatureFile, ReadsBackTheEngineBlocks) {
  const Bytes source = mostly_random_bytes(100000, 5);
  for (const std::int32_t block_size : {1, 64, 1000, 0}) {
    SCOPED_TRACE(block_size);
    const Bytes file = signature_of(source, block_size);
    // A source whose length is not known up front gives the same file (at a
    // block length given: one chosen would be chosen from no size).
    if (block_size != 0) {
      EXPECT_EQ(signature_of(source, block_size, false), file);
    }
    struct Collect final : SignatureSink {
      std::vector<BlockSignature> blocks;
      void take(std::span<const BlockSignature> b) override { blocks.insert(blocks.end(), b.begin(), b.end()); }
    } expected;
    MemoryInput input(source);
    ASSERT_TRUE(compute_signature(input, block_size, expected).ok());
    for (const bool length_known : {true, false}) {
      EXPECT_EQ(read_whole(file, length_known), expected.blocks);
    }
    // Version 2: the same blocks, each digest cut to its first bytes.
    if (block_size == 0) continue;
    const std::uint32_t kept = fetch_digest_bytes(source.size(), static_cast<std::uint32_t>(block_size));
    const Bytes fetch_file = signature_of(source, block_size, true, kFetchFormatVersion);
    EXPECT_EQ(signature_of(source, block_size, false, kFetchFormatVersion), fetch_file);
    EXPECT_EQ(fetch_file.size(), kFetchHeaderBytes + (kBlockKeyBytes + kept) * expected.blocks.size() + kTrailerBytes);
    std::vector<BlockSignature> cut = expected.blocks;
    for (BlockSignature& block : cut) std::fill(block.digest.begin() + kept, block.digest.end(), 0);
    for (const bool length_known : {true, false}) {
      EXPECT_EQ(read_whole(fetch_file, length_known), cut);
    }
  }
  EXPECT_EQ(signature_of({}, 64).size(), kHeaderBytes + kTrailerBytes);
  EXPECT_EQ(signature_of({}, 64, true, kFetchFormatVersion).size(), kFetchHeaderBytes + kTrailerBytes);
}

TEST(SignatureFile, MalformedFilesAreRefusedWithTheirOffset) {
  const Bytes good = signature_of(mostly_random_bytes(1000, 6), 64);  // 16 blocks, 408 bytes
  ASSERT_EQ(good.size(), 408u);
  const auto with = [&](std::size_t at, Bytes bytes) {
    Bytes file = good;
    std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
    return file;
  };
  const auto cut = [&](std::size_t length) { return Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(length)); };
  struct Case {
    const char* name;
    Bytes file;
    const char* known;  // the message when the length is known
    const char* piped;  // and when it comes from a pipe
  };
  const Case cases[] = {
      {"empty", {}, "signature ends inside the magic at byte 0", nullptr},
      {"not a signature", bytes_of("VNKDELTA") + Bytes(100, 0), "not a varnick signature at byte 0", nullptr},
      {"version 3", with(8, {3, 0, 0, 0}), "unsupported signature version 3 at byte 8", nullptr},
      {"block length 0", with(12, {0, 0, 0, 0}), "block length 0 out of range at byte 12", nullptr},
      {"block length too long", with(12, {1, 0, 0, 4}), "block length 67108865 out of range at byte 12", nullptr},
      {"source size beyond any file", with(16, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       "signature of 408 bytes where its header implies", "signature ends inside its blocks at byte 408"},
      {"a length that overflows", with(12, {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       "source size too large for its block length at byte 16", nullptr},
      {"source size one block more", with(16, {0x28, 0x04}), "signature of 408 bytes where its header implies 430",
       "signature ends inside the source digest at byte 408"},
      {"source size one block less", with(16, {0xA8, 0x03}), "signature of 408 bytes where its header implies 386",
       "bytes after the source digest at byte 386"},
      {"header cut", cut(20), "signature ends inside the header at byte 20", nullptr},
      {"blocks cut", cut(100), "signature of 100 bytes where its header implies 408",
       "signature ends inside its blocks at byte 100"},
      {"digest cut", cut(390), "signature of 390 bytes where its header implies 408",
       "signature ends inside the source digest at byte 390"},
      {"a byte after the digest", good + Bytes{0}, "signature of 409 bytes where its header implies 408",
       "bytes after the source digest at byte 408"},
  };
  // Version 2, 16 blocks of 6 + 4 bytes: 220 bytes.
  const Bytes good2 = signature_of(mostly_random_bytes(1000, 6), 64, true, kFetchFormatVersion);
  ASSERT_EQ(good2.size(), 220u);
  const auto with2 = [&](std::size_t at, Bytes bytes) {
    Bytes file = good2;
    std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
    return file;
  };
  const auto cut2 = [&](std::size_t length) {
    return Bytes(good2.begin(), good2.begin() + static_cast<std::ptrdiff_t>(length));
  };
  const Case cases2[] = {
      {"v2: header cut before the digest length", cut2(24), "signature ends inside the header at byte 24", nullptr},
      {"v2: digest length 3", with2(24, {3}), "digest length 3 out of range at byte 24", nullptr},
      {"v2: digest length 17", with2(24, {17}), "digest length 17 out of range at byte 24", nullptr},
      {"v2: a reserved byte set", with2(26, {1}), "reserved header byte not zero at byte 26", nullptr},
      {"v2: digest length 5", with2(24, {5}), "signature of 220 bytes where its header implies 236",
       "signature ends inside the source digest at byte 220"},
      {"v2: a length that overflows", with2(12, {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       "source size too large for its block length at byte 16", nullptr},
      {"v2: source size one block less", with2(16, {0xA8, 0x03}),
       "signature of 220 bytes where its header implies 210", "bytes after the source digest at byte 210"},
      {"v2: blocks cut", cut2(100), "signature of 100 bytes where its header implies 220",
       "signature ends inside its blocks at byte 100"},
      {"v2: a byte after the digest", good2 + Bytes{0}, "signature of 221 bytes where its header implies 220",
       "bytes after the source digest at byte 220"},
  };
  std::vector<const Case*> all;
  for (const Case& c : cases) all.push_back(&c);
  for (const Case& c : cases2) all.push_back(&c);
  for (const Case* each : all) {
    const Case& c = *each;
    for (const bool length_known : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (length_known ? ", length known" : ", from a pipe"));
      const char* expected = length_known || c.piped == nullptr ? c.known : c.piped;
      try {
        read_whole(c.file, length_known);
        ADD_FAILURE() << "accepted";
      } catch (const SignatureFormatError& error) {
        EXPECT_NE(std::string(error.what()).find(expected), std::string::npos) << error.what();
      }
    }
  }
}

// Applies `delta_bytes` to `source`, as varnick patch does.
Bytes patched(const Bytes& source, const Bytes& delta_bytes) {
  MemoryInput source_input(source);
  delta::MemorySource stream(delta_bytes);
  delta::DeltaReader reader(stream);
  delta::check_source(source_input, reader.header());
  delta::MemorySink out;
  delta::rebuild_target(source_input, reader, out);
  return out.bytes();
}

Bytes delta_from_signature(const Bytes& signature_bytes, const Bytes& target, bool length_known = true) {
  delta::MemorySource stream(signature_bytes, length_known);
  SignatureReader reader(stream, "sig");
  MemoryInput target_input(target);
  const delta::DeltaPlan plan = plan_delta(reader, target_input);
  delta::MemorySink out;
  write_delta(plan, target_input, out, 3);
  return out.bytes();
}

TEST(SignatureDelta, RebuildsTheTarget) {
  const Bytes base = mostly_random_bytes(200000, 7);
  Bytes edited(base.begin(), base.begin() + 50000);
  edited = edited + bytes_of("a few new bytes");
  edited.insert(edited.end(), base.begin() + 50100, base.end());
  edited[150000] ^= 0x55;
  const Bytes zeros(70000, 0);
  struct Case {
    const char* name;
    Bytes source, target;
    std::int32_t block_size;
  };
  const Case cases[] = {
      {"identical", base, base, 0},
      {"edited", base, edited, 64},
      {"edited, odd blocks", base, edited, 333},
      {"reordered", base, Bytes(base.begin() + 100000, base.end()) + Bytes(base.begin(), base.begin() + 100000), 0},
      {"zeros", zeros, zeros + bytes_of("tail") + zeros, 64},
      {"unrelated", base, mostly_random_bytes(5000, 8), 64},
      {"empty source", {}, edited, 0},
      {"empty target", base, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::uint32_t version : {kFormatVersion, kFetchFormatVersion}) {
      const Bytes signature_bytes = signature_of(c.source, c.block_size, true, version);
      for (const bool length_known : {true, false}) {
        EXPECT_EQ(patched(c.source, delta_from_signature(signature_bytes, c.target, length_known)), c.target);
      }
    }
  }
}

// The records of a comparison of `target` with the source `signature_bytes`
// describes.
std::vector<DiffInfo> records_against(const Bytes& signature_bytes, const Bytes& target) {
  delta::MemorySource stream(signature_bytes);
  SignatureReader reader(stream, "sig");
  MemoryInput target_input(target);
  DiffOutcome outcome = compute_diff(reader, target_input);
  EXPECT_TRUE(outcome.ok());
  return outcome.result.infos;
}

TEST(SignatureDelta, CutDigestsFindTheBlocksWholeOnesFind) {
  // Blocks matched on the first bytes of their digests alone, and only on
  // them: a window whose digest differs past them still matches (the
  // signature's maker took those odds), one that differs within them not.
  const Bytes base = mostly_random_bytes(300000, 12);
  Bytes edited = base;
  for (std::size_t at = 2777; at < edited.size(); at += 9001) edited[at] ^= 1;
  edited.insert(edited.begin() + 150000, 17, 'y');
  for (const std::int32_t block_size : {64, 1000}) {
    SCOPED_TRACE(block_size);
    const std::vector<DiffInfo> whole = records_against(signature_of(base, block_size), edited);
    Bytes cut = signature_of(base, block_size, true, kFetchFormatVersion);
    EXPECT_EQ(records_against(cut, edited), whole);
    const std::uint32_t kept = cut[24];
    ASSERT_LT(kept, 16u);
    // The first block's digest, one byte beyond what it keeps (impossible
    // to write in the file, so given as the reader would give it), and one
    // byte within it.
    struct Altered final : SignatureSource {
      SignatureReader& reader;
      std::size_t at;
      bool first = true;
      explicit Altered(SignatureReader& r, std::size_t byte) : reader(r), at(byte) {}
      const std::string& name() const noexcept override { return reader.name(); }
      std::uint32_t block_size() const noexcept override { return reader.block_size(); }
      std::uint64_t source_size() const noexcept override { return reader.source_size(); }
      std::uint64_t block_count_hint() const noexcept override { return reader.block_count_hint(); }
      std::uint32_t digest_bytes() const noexcept override { return reader.digest_bytes(); }
      std::size_t read_blocks(std::span<BlockSignature> out) override {
        const std::size_t n = reader.read_blocks(out);
        if (n > 0 && first) out[0].digest[at] ^= 0x80;
        first = false;
        return n;
      }
    };
    for (const std::size_t at : {std::size_t{kept}, std::size_t{kept - 1}}) {
      delta::MemorySource stream(cut);
      SignatureReader reader(stream, "sig");
      Altered altered(reader, at);
      MemoryInput target_input(edited);
      const DiffOutcome outcome = compute_diff(altered, target_input);
      ASSERT_TRUE(outcome.ok());
      const bool first_found = outcome.result.infos.front().source_offset == 0;
      EXPECT_EQ(first_found, at == kept) << at;
    }
  }
}

TEST(SignatureDelta, FindsWhatTheTwoFileDeltaFinds) {
  // Same blocks: the delta from a signature is at most a little larger,
  // by the bytes that widening would have taken from the new data.
  const Bytes base = mostly_random_bytes(300000, 9);
  Bytes edited = base;
  for (std::size_t at = 1000; at < edited.size(); at += 10007) edited[at] ^= 1;
  MemoryInput source_input(base), target_input(edited);
  const delta::DeltaPlan two_files = delta::plan_delta(source_input, target_input, 64);
  delta::MemorySink two_file_delta;
  delta::write_delta(two_files, &source_input, target_input, two_file_delta);
  const Bytes from_signature = delta_from_signature(signature_of(base, 64), edited);
  EXPECT_LT(from_signature.size(), two_file_delta.bytes().size() + 30 * 64);
  EXPECT_LT(from_signature.size(), 30u * 64 * 2);
}

TEST(SignatureDelta, ALyingSignatureGivesADeltaThatPatchRefuses) {
  const Bytes source = mostly_random_bytes(10000, 10);
  Bytes file = signature_of(source, 64);
  file[kHeaderBytes + 6] ^= 1;  // the first block's digest
  file[kHeaderBytes + 0] ^= 1;  // and its weak checksum
  Bytes target = source;
  target[5000] ^= 1;
  const Bytes lying_delta = delta_from_signature(file, target);
  EXPECT_EQ(patched(source, lying_delta), target);  // a block not found is new data: still right

  // The blocks of another file under this source's size and digest: the
  // copies point at the wrong bytes, and patch finds out.
  const Bytes other = mostly_random_bytes(10000, 11);
  Bytes swapped = signature_of(other, 64);
  std::copy(file.end() - 32, file.end(), swapped.end() - 32);
  const Bytes wrong = delta_from_signature(swapped, other);
  EXPECT_THROW(patched(source, wrong), delta::FileProblem);
}

}  // namespace
}  // namespace varnick::signature
