// libFuzzer target over a whole comparison. The input holds a block length,
// a source and a target; the engine's result must have every property a
// caller relies on and equal what a deliberately plain re-implementation,
// below, computes in memory.
//
// Input: byte 0 picks the block length, bytes 1-2 (little-endian) the
// source's length; the source follows, and the rest is the target.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "block_digest.hpp"
#include "compute_diff.hpp"

namespace {

using varnick::DiffInfo;
using varnick::kNewData;
using Bytes = std::string;

struct Oracle {
  std::vector<DiffInfo> records;
  bool has_match = false;
  bool has_new_data = false;
};

std::uint32_t plain_weak_hash(const Bytes& bytes, std::size_t start, std::size_t length) {
  std::uint32_t s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < length; ++i) {
    s1 += static_cast<std::uint8_t>(bytes[start + i]) + 31u;
    s2 += s1;
  }
  return (s2 << 16) | (s1 & 0xFFFFu);
}

varnick::StrongHash plain_digest(const Bytes& bytes, std::size_t start, std::size_t length) {
  varnick::StrongHash digest;
  varnick::block_digest(reinterpret_cast<const std::uint8_t*>(bytes.data()) + start,
                        static_cast<std::uint32_t>(length), digest.data());
  return digest;
}

// Index, scan and refinement with plain loops over bytes in memory.
Oracle plain_diff(const Bytes& source, const Bytes& target, std::size_t block_size) {
  std::map<std::uint32_t, std::vector<std::pair<varnick::StrongHash, std::uint64_t>>> index;
  for (std::size_t offset = 0; offset < source.size(); offset += block_size) {
    const std::size_t length = std::min(block_size, source.size() - offset);
    index[plain_weak_hash(source, offset, length)].push_back({plain_digest(source, offset, length), offset});
  }
  const auto lookup = [&](std::size_t start, std::size_t length) -> std::int64_t {
    const auto found = index.find(plain_weak_hash(target, start, length));
    if (found == index.end()) return -1;
    const auto digest = plain_digest(target, start, length);
    for (const auto& [strong, offset] : found->second) {
      if (strong == digest) return static_cast<std::int64_t>(offset);
    }
    return -1;
  };

  Oracle out;
  const auto append_match = [&](std::uint64_t at, std::uint64_t size, std::int64_t source_offset) {
    if (out.has_match && !out.records.back().is_new_data() &&
        out.records.back().source_offset + static_cast<std::int64_t>(out.records.back().target_size) == source_offset &&
        out.records.back().target_offset + out.records.back().target_size == at) {
      out.records.back().target_size += size;
      return;
    }
    out.records.push_back({at, size, source_offset});
    out.has_match = true;
  };
  const auto append_new = [&](std::uint64_t at, std::uint64_t size) {
    out.records.push_back({at, size, kNewData});
    out.has_new_data = true;
  };

  std::size_t pos = 0, run = 0;
  while (pos + block_size <= target.size()) {
    const std::int64_t found = lookup(pos, block_size);
    if (found >= 0) {
      if (run > 0) append_new(pos - run, run);
      append_match(pos, block_size, found);
      run = 0;
      pos += block_size;
    } else {
      ++run;
      ++pos;
    }
  }
  if (run > 0) {
    append_new(target.size() - (run + block_size - 1), run + block_size - 1);
  } else if (pos < target.size()) {
    const std::int64_t found = lookup(pos, target.size() - pos);
    if (found >= 0) {
      append_match(pos, target.size() - pos, found);
    } else {
      append_new(pos, target.size() - pos);
    }
  }

  auto& r = out.records;
  for (std::size_t c = 1; c + 1 < r.size(); ++c) {
    if (r[c].is_new_data()) continue;
    if (r[c - 1].is_new_data()) {
      const std::uint64_t n = std::min({r[c - 1].target_size, std::uint64_t{block_size}, r[c].target_offset,
                                        static_cast<std::uint64_t>(r[c].source_offset)});
      for (std::uint64_t k = 0; k < n; ++k) {
        if (target[r[c].target_offset - 1 - k] != source[r[c].source_offset - 1 - k]) {
          r[c - 1].target_size -= k;
          r[c].source_offset -= k;
          r[c].target_offset -= k;
          r[c].target_size += k;
          break;
        }
      }
    }
    if (r[c + 1].is_new_data()) {
      const std::uint64_t m = std::min(r[c + 1].target_size, std::uint64_t{block_size});
      const std::uint64_t source_end = r[c].source_offset + r[c].target_size;
      const std::uint64_t available = source_end < source.size() ? source.size() - source_end : 0;
      for (std::uint64_t i = 0; i < std::min(m, available); ++i) {
        if (target[r[c].target_offset + r[c].target_size + i] != source[source_end + i]) {
          r[c + 1].target_size -= i;
          r[c + 1].target_offset += i;
          r[c].target_size += i;
          break;
        }
      }
    }
  }
  return out;
}

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
  }
}

const std::string& scratch_folder() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/varnick-fuzz-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) std::abort();
    return std::string(made);
  }();
  return folder;
}

void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return -1;
  // Mostly small lengths, where blocks are many; now and then one larger
  // than either file.
  static constexpr std::size_t kLengths[] = {1, 2, 3, 4, 5, 7, 8, 16, 31, 64, 100, 4096};
  const std::size_t block_size = kLengths[data[0] % (sizeof kLengths / sizeof kLengths[0])];
  const std::size_t source_length = std::min<std::size_t>(data[1] | (data[2] << 8), size - 3);
  const Bytes source(reinterpret_cast<const char*>(data) + 3, source_length);
  const Bytes target(reinterpret_cast<const char*>(data) + 3 + source_length, size - 3 - source_length);

  const std::string source_path = scratch_folder() + "/source";
  const std::string target_path = scratch_folder() + "/target";
  write_file(source_path, source);
  write_file(target_path, target);
  const varnick::DiffResult result =
      varnick::compute_diff(source_path, target_path, static_cast<std::int32_t>(block_size));

  check(result.error_message.empty(), "no error for readable files");
  std::uint64_t expected_offset = 0;
  bool saw_match = false, saw_new = false;
  Bytes rebuilt;
  for (const DiffInfo& info : result.infos) {
    check(info.target_offset == expected_offset, "records are contiguous from 0");
    check(info.target_size > 0, "no record is empty");
    check(info.target_offset + info.target_size <= target.size(), "records stay inside the target");
    if (info.is_new_data()) {
      saw_new = true;
      rebuilt.append(target, info.target_offset, info.target_size);
    } else {
      saw_match = true;
      check(info.source_offset >= 0 && info.source_offset + info.target_size <= source.size(),
            "matches stay inside the source");
      check(source.compare(info.source_offset, info.target_size, target, info.target_offset, info.target_size) == 0,
            "every match equals the source's bytes");
      rebuilt.append(source, info.source_offset, info.target_size);
    }
    expected_offset += info.target_size;
  }
  check(rebuilt == target, "source and new bytes rebuild the target");
  check(result.has_match == saw_match && result.has_new_data == saw_new, "flags follow the records appended");

  const Oracle oracle = plain_diff(source, target, block_size);
  check(std::vector<DiffInfo>(result.infos.begin(), result.infos.end()) == oracle.records,
        "records equal the plain re-implementation's");
  check(result.has_match == oracle.has_match && result.has_new_data == oracle.has_new_data,
        "flags equal the plain re-implementation's");
  return 0;
}
