// Records that describe a target as ranges found in the source or new.
#pragma once

#include <cstdint>
#include <vector>

namespace varnick {

// Marks a record whose bytes are new: all 64 bits set.
inline constexpr std::int64_t kNewData = -1;

// One range of the target. A match record's bytes equal the source's bytes at
// `source_offset`; a new-data record carries `source_offset` == kNewData.
struct DiffInfo {
  std::uint64_t target_offset = 0;
  std::uint64_t target_size = 0;
  std::int64_t source_offset = kNewData;

  bool is_new_data() const noexcept { return source_offset == kNewData; }
  friend bool operator==(const DiffInfo&, const DiffInfo&) = default;
};

// The records of one comparison, in ascending target order, and which kinds
// of record the scan appended (not what the final list holds: the boundary
// pass moves bytes between records but never adds or removes one). 24 bytes
// per record, in one contiguous array.
struct DiffResult {
  std::vector<DiffInfo> infos;
  bool has_new_data = false;
  bool has_match = false;
};

// What a result says of the target as a whole, by the kinds of record the
// scan appended: only matches, both kinds, or no match at all.
enum class DiffState : int { same = 0, diff = 1, new_data = 2 };

inline DiffState diff_state(const DiffResult& result) noexcept {
  if (!result.has_match) return DiffState::new_data;
  return result.has_new_data ? DiffState::diff : DiffState::same;
}

}  // namespace varnick
