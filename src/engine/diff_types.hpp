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

}  // namespace varnick
