// Records that describe a target as ranges found in the source or new.
#pragma once

#include <cstdint>
#include <list>
#include <string>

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

// The outcome of one comparison. `infos` is in ascending target order; the
// flags record which kinds of record the scan appended, not what the final
// list holds. A non-empty `error_message` means the comparison failed.
struct DiffResult {
  std::list<DiffInfo> infos;
  std::string error_message;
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

// An optional report of a scan's progress: called once per chunk read (at
// most every few hundred KiB), never per byte, so it costs nothing when absent.
struct ScanProgress {
  void (*report)(void* context, std::uint64_t bytes_scanned, std::uint64_t target_size) = nullptr;
  void* context = nullptr;
};

}  // namespace varnick
