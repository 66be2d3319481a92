// libFuzzer target over a delta's whole life in memory: compare a source and
// a target, write the delta, decode it, apply it, from a buffer and as from a
// pipe; the rebuilt bytes must equal the target and the header must carry
// both files' sizes and SHA-256.
//
// Input: byte 0 picks the block length, bytes 1-2 (little-endian) the
// source's length; the source follows, and the rest is the target.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "delta_applier.hpp"
#include "delta_codec.hpp"
#include "delta_reader.hpp"
#include "delta_writer.hpp"
#include "sha256.hpp"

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
  const std::int32_t block_size = kLengths[data[0] % (sizeof kLengths / sizeof kLengths[0])];
  const std::size_t source_length = std::min<std::size_t>(data[1] | (data[2] << 8), size - 3);
  const Bytes source(data + 3, data + 3 + source_length);
  const Bytes target(data + 3 + source_length, data + size);

  varnick::MemoryInput source_input(source.data(), source.size(), "source");
  varnick::MemoryInput target_input(target.data(), target.size(), "target");
  const DeltaPlan plan = plan_delta(source_input, target_input, block_size);
  MemorySink written;
  write_delta(plan, target_input, written);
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
