// Which of the source's bytes a batch's new bytes are compressed against:
// the source around where the copies beside each run of new bytes point,
// since new bytes between two copies are most often an edit of the source's
// bytes between them (or near them).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "varnick/format/instruction_codec.hpp"

namespace varnick::delta {

// A run of new bytes in a batch, with the source offsets where the copy
// before it ended and the copy after it began (none at the target's ends,
// or beside other new bytes).
struct Gap {
  std::optional<std::uint64_t> before;
  std::uint64_t length = 0;
  std::optional<std::uint64_t> after;
};

struct ReferenceReach {
  std::uint64_t margin;  // source bytes taken on each side of where a copy points
  std::uint64_t budget;  // bytes of reference up to which ranges are joined
};

// The source ranges around `gaps`, in source order, overlapping and near
// ones joined; then the source between them, the narrowest stretches first,
// while `reach.budget` allows, and no more than twice `new_bytes` in all
// (past it where there would be more ranges than the format takes): a
// batch whose copies point close together refers to the whole of the
// source around them, and a few scattered edits do not load megabytes of
// the source. Within the format's limits and the source's `source_size`.
std::vector<SourceRange> choose_reference(std::span<const Gap> gaps, std::uint64_t new_bytes,
                                          std::uint64_t source_size, ReferenceReach reach);

}  // namespace varnick::delta
