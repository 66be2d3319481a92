// libFuzzer target over a whole comparison. The input holds a block length,
// a source and a target; the engine's result must have every property a
// caller relies on, be the same when the scan is cut into tiny ranges on
// several threads, and equal what a deliberately plain re-implementation
// computes in memory.
//
// Input: byte 0 picks the block length, bytes 1-2 (little-endian) the
// source's length; the source follows, and the rest is the target.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "block_index.hpp"
#include "boundary_refinement.hpp"
#include "plain_diff.hpp"
#include "target_scan.hpp"
#include "varnick/engine.hpp"

namespace {

using varnick::DiffInfo;
using varnick::testing::Bytes;
using varnick::testing::plain_diff;
using varnick::testing::PlainResult;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return -1;
  // Mostly small lengths, where blocks are many; now and then one larger
  // than either file.
  static constexpr std::size_t kLengths[] = {1, 2, 3, 4, 5, 7, 8, 16, 31, 64, 100, 4096};
  const std::size_t block_size = kLengths[data[0] % (sizeof kLengths / sizeof kLengths[0])];
  const std::size_t source_length = std::min<std::size_t>(data[1] | (data[2] << 8), size - 3);
  const Bytes source(data + 3, data + 3 + source_length);
  const Bytes target(data + 3 + source_length, data + size);

  varnick::MemoryInput source_input(source.data(), source.size(), "source");
  varnick::MemoryInput target_input(target.data(), target.size(), "target");
  const varnick::DiffOutcome outcome =
      varnick::compute_diff(source_input, target_input, static_cast<std::int32_t>(block_size));
  check(outcome.ok(), "no error for readable inputs");
  const varnick::DiffResult& result = outcome.result;
  std::uint64_t expected_offset = 0;
  bool saw_match = false, saw_new = false;
  Bytes rebuilt;
  for (const DiffInfo& info : result.infos) {
    check(info.target_offset == expected_offset, "records are contiguous from 0");
    check(info.target_size > 0, "no record is empty");
    check(info.target_offset + info.target_size <= target.size(), "records stay inside the target");
    if (info.is_new_data()) {
      saw_new = true;
      rebuilt += target.substr(info.target_offset, info.target_size);
    } else {
      saw_match = true;
      check(info.source_offset >= 0 && info.source_offset + info.target_size <= source.size(),
            "matches stay inside the source");
      const Bytes copied = source.substr(static_cast<std::size_t>(info.source_offset), info.target_size);
      check(copied == target.substr(info.target_offset, info.target_size), "every match equals the source's bytes");
      rebuilt += copied;
    }
    expected_offset += info.target_size;
  }
  check(rebuilt == target, "source and new bytes rebuild the target");
  check(result.has_match == saw_match && result.has_new_data == saw_new, "flags follow the records appended");

  // The same comparison with the target cut into tiny ranges scanned on
  // several threads, and without comparing bytes with the source after a
  // match: seams at nearly every block, the same records.
  {
    const auto length = static_cast<std::uint32_t>(block_size);
    const varnick::BlockIndex index = varnick::build_block_index(source_input, length);
    const varnick::ScanLayout layout{1u + (data[1] & 7u) * 13u, 1u + (data[2] & 3u), 2u + data[0] % 7u};
    // Without the source alongside: every window looked up by digest.
    varnick::DiffResult parallel = varnick::scan_target(index, target_input, length, varnick::DiffOptions{}, layout);
    varnick::refine_boundaries(parallel, source_input, target_input, length);
    check(parallel.infos == result.infos, "records of a scan in tiny ranges equal the whole scan's");
    check(parallel.has_match == result.has_match && parallel.has_new_data == result.has_new_data,
          "flags of a scan in tiny ranges equal the whole scan's");
  }

  const PlainResult oracle = plain_diff(source, target, block_size);
  check(result.infos == oracle.records,
        "records equal the plain re-implementation's");
  check(result.has_match == oracle.has_match && result.has_new_data == oracle.has_new_data,
        "flags equal the plain re-implementation's");
  return 0;
}
