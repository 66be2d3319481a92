// libFuzzer target over the signature reader (both format versions) and
// comparisons made from a signature: any bytes are either accepted or refused with
// SignatureFormatError, the same from a file as from a pipe, never a crash,
// a hang or an allocation by a size the input declares. An accepted
// signature, compared with a target made of the input's own bytes, gives
// records that tile the target, with every copy inside the source it
// declares, however its blocks lie.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "signature_reader.hpp"

namespace {

using namespace varnick;
using namespace varnick::signature;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
  }
}

// The blocks when accepted; nothing, with the refusal, when not.
bool read_whole(std::span<const std::uint8_t> bytes, bool length_known, std::string& problem) {
  delta::MemorySource stream(bytes, length_known);
  try {
    SignatureReader reader(stream, "sig");
    std::vector<BlockSignature> batch(64);
    std::uint64_t blocks = 0;
    while (const std::size_t n = reader.read_blocks(batch)) blocks += n;
    reader.rethrow_failure();
    check(blocks == reader.block_count(), "every block promised is read");
    reader.finish();
    const SignatureHeader& header = reader.header();
    check(bytes.size() == header.header_bytes() + blocks * header.block_bytes() + kTrailerBytes,
          "an accepted signature's length");
    return true;
  } catch (const SignatureFormatError& error) {
    problem = error.what();
    return false;
  }
}

void compare_with_own_bytes(std::span<const std::uint8_t> bytes) {
  delta::MemorySource stream(bytes);
  SignatureReader reader(stream, "sig");
  MemoryInput target(bytes);
  DiffOptions options;
  options.threads = 1;
  const DiffOutcome outcome = compute_diff(reader, target, options);
  reader.rethrow_failure();
  check(outcome.ok(), "an accepted signature compares");
  reader.finish();
  std::uint64_t covered = 0;
  for (const DiffInfo& info : outcome.result.infos) {
    check(info.target_offset == covered && info.target_size > 0, "records tile the target");
    if (!info.is_new_data()) {
      check(static_cast<std::uint64_t>(info.source_offset) + info.target_size <= reader.source_size(),
            "copies lie inside the declared source");
    }
    covered += info.target_size;
  }
  check(covered == bytes.size(), "records cover the target");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  std::string from_file, from_pipe;
  const bool accepted = read_whole(bytes, true, from_file);
  check(read_whole(bytes, false, from_pipe) == accepted, "a file and a pipe accept the same signatures");
  if (accepted) compare_with_own_bytes(bytes);
  return 0;
}
