// A deliberately plain re-implementation of a whole comparison (index, scan,
// refinement) over bytes in memory: no chunks, no rolling, no tricks. Tests
// and the fuzzer compare the engine's results with it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "block_digest.hpp"
#include "bytes.hpp"
#include "varnick/diff_types.hpp"

namespace varnick::testing {

struct PlainResult {
  std::vector<DiffInfo> records;
  bool has_match = false;
  bool has_new_data = false;
};

inline std::uint32_t plain_weak_hash(const Bytes& bytes, std::size_t start, std::size_t length) {
  std::uint32_t s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < length; ++i) {
    s1 += static_cast<std::uint8_t>(bytes[start + i]) + 31u;
    s2 += s1;
  }
  return (s2 << 16) | (s1 & 0xFFFFu);
}

inline varnick::StrongHash plain_digest(const Bytes& bytes, std::size_t start, std::size_t length) {
  varnick::StrongHash digest;
  varnick::block_digest(reinterpret_cast<const std::uint8_t*>(bytes.data()) + start,
                        static_cast<std::uint32_t>(length), digest.data());
  return digest;
}

// Index, scan and refinement with plain loops over bytes in memory.
inline PlainResult plain_diff(const Bytes& source, const Bytes& target, std::size_t block_size) {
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

  PlainResult out;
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

}  // namespace varnick::testing
