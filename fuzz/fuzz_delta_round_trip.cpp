// libFuzzer target over a delta's whole life in memory: compare a source and
// a target, write the delta in both format versions, read it, apply it, from
// a buffer and as from a pipe; the rebuilt bytes must equal the target and
// the header must carry both files' sizes and SHA-256.
//
// Input: byte 0 picks the block length (and, from its high bit, level 1 or
// the default for version 2), bytes 1-2 (little-endian) the source's
// length; the source follows, and the rest is the target.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "varnick/format/delta_applier.hpp"
#include "varnick/format/delta_codec.hpp"
#include "varnick/format/delta_reader.hpp"
#include "varnick/making/delta_writer.hpp"
#include "varnick/format/zstd_codec.hpp"
#include "varnick/format/sha256.hpp"

namespace {

using namespace varnick::delta;
using Bytes = std::vector<std::uint8_t>;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
  }
}

Sha256Digest sha256_of(const Bytes& bytes) {
  Sha256 hash;
  hash.update(bytes.data(), bytes.size());
  return hash.finish();
}

Bytes rebuild(const Bytes& source, const Bytes& delta, bool length_known) {
  varnick::MemoryInput source_input(source.data(), source.size(), "source");
  MemorySource stream(delta, length_known);
  DeltaReader reader(stream);
  check_source(source_input, reader.header());
  MemorySink out;
  rebuild_target(source_input, reader, out);
  return out.bytes();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return -1;
  static constexpr std::int32_t kLengths[] = {1, 2, 3, 4, 5, 7, 8, 16, 31, 64, 100, 4096, 0};
  const std::int32_t block_size = kLengths[(data[0] & 0x7F) % (sizeof kLengths / sizeof kLengths[0])];
  const int level = (data[0] & 0x80) != 0 ? 1 : kDefaultLevel;
  const std::size_t source_length = std::min<std::size_t>(data[1] | (data[2] << 8), size - 3);
  const Bytes source(data + 3, data + 3 + source_length);
  const Bytes target(data + 3 + source_length, data + size);

  varnick::MemoryInput source_input(source.data(), source.size(), "source");
  varnick::MemoryInput target_input(target.data(), target.size(), "target");
  const DeltaPlan plan = plan_delta(source_input, target_input, block_size);

  WriteOptions options;
  options.level = level;
  MemorySink compressed;
  write_delta(plan, &source_input, target_input, compressed, options);
  const Bytes& delta_2 = compressed.bytes();
  MemorySource stream(delta_2);
  const DeltaHeader header_2 = check_delta(stream);
  check(header_2.version == kFormatVersion3, "version 3 is written by default");
  check(header_2.source_size == source.size() && header_2.source_sha256 == sha256_of(source) &&
            header_2.target_size == target.size() && header_2.target_sha256 == sha256_of(target),
        "version 3 carries both files' sizes and digests");
  check(rebuild(source, delta_2, true) == target, "the rebuilt file equals the target (version 3)");
  check(rebuild(source, delta_2, false) == target, "rebuilt from a pipe, it equals the target (version 3)");
  if (source == target) check(delta_2.size() <= 200, "identical files give a delta of a header's size");

  // Version 2, as asked, and at the level that grows copies furthest.
  options.version = kFormatVersion2;
  MemorySink older;
  write_delta(plan, &source_input, target_input, older, options);
  MemorySource older_stream(older.bytes());
  check(check_delta(older_stream).version == kFormatVersion2, "version 2 is written when asked");
  check(rebuild(source, older.bytes(), true) == target, "the rebuilt file equals the target (version 2)");
  options.version = kFormatVersion3;
  options.level = kMaxLevel;
  MemorySink hardest;
  write_delta(plan, &source_input, target_input, hardest, options);
  check(rebuild(source, hardest.bytes(), false) == target, "the rebuilt file equals the target (level 19)");
  options.level = level;

  // Without the source's bytes, as from a signature: the delta still
  // rebuilds the target.
  MemorySink blind;
  write_delta(plan, nullptr, target_input, blind, options);
  MemorySource blind_stream(blind.bytes());
  check(check_delta(blind_stream).version == kFormatVersion2, "a delta without the source's bytes is version 2");
  check(rebuild(source, blind.bytes(), true) == target, "rebuilt from a delta made without the source's bytes");

  options.version = kFormatVersion1;
  MemorySink written;
  write_delta(plan, &source_input, target_input, written, options);
  const Bytes& delta = written.bytes();

  const DeltaContents contents = decode_delta(delta);
  check(contents.header == plan.header, "the header decodes as written");
  check(contents.header.source_size == source.size() && contents.header.source_sha256 == sha256_of(source),
        "the source's size and digest");
  check(contents.header.target_size == target.size() && contents.header.target_sha256 == sha256_of(target),
        "the target's size and digest");
  check(encode_delta(contents) == delta, "the delta encodes back to its bytes");
  check(rebuild(source, delta, true) == target, "the rebuilt file equals the target");
  check(rebuild(source, delta, false) == target, "rebuilt from a pipe, it equals the target");
  return 0;
}
