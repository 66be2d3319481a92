#include "reference_choice.hpp"

#include <algorithm>

namespace varnick::delta {

std::vector<SourceRange> choose_reference(std::span<const Gap> gaps, std::uint64_t new_bytes,
                                          std::uint64_t source_size, ReferenceReach reach) {
  const std::uint64_t margin = reach.margin;
  std::vector<SourceRange> ranges;
  const auto add = [&](std::uint64_t from, std::uint64_t to) {
    to = std::min(to, source_size);
    if (from < to) ranges.push_back({from, to - from});
  };
  const auto back = [](std::uint64_t at, std::uint64_t by) { return at > by ? at - by : 0; };
  for (const Gap& gap : gaps) {
    if (gap.before && gap.after && *gap.after >= *gap.before &&
        *gap.after - *gap.before <= 4 * gap.length + 2 * margin) {
      // The gap took the place of the source's bytes between the copies.
      add(back(*gap.before, margin), *gap.after + margin);
      continue;
    }
    if (gap.before) add(back(*gap.before, margin), *gap.before + gap.length + margin);
    if (gap.after) add(back(*gap.after, gap.length + margin), *gap.after + margin);
  }
  std::sort(ranges.begin(), ranges.end(),
            [](const SourceRange& a, const SourceRange& b) { return a.offset < b.offset; });
  std::vector<SourceRange> joined;
  for (const SourceRange& range : ranges) {
    if (!joined.empty() && range.offset <= joined.back().offset + joined.back().length) {
      SourceRange& last = joined.back();
      last.length = std::max(last.offset + last.length, range.offset + range.length) - last.offset;
    } else {
      joined.push_back(range);
    }
  }
  std::uint64_t total = 0;
  for (const SourceRange& range : joined) total += range.length;
  const std::uint64_t limit = std::min<std::uint64_t>(reach.budget, total + 2 * new_bytes);
  std::vector<std::size_t> order(joined.size() > 1 ? joined.size() - 1 : 0);
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto between = [&](std::size_t i) { return joined[i + 1].offset - (joined[i].offset + joined[i].length); };
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return between(a) < between(b); });
  std::vector<bool> join(order.size(), false);
  std::size_t count = joined.size();
  for (const std::size_t i : order) {
    const std::uint64_t cost = between(i);
    if (total + cost > limit && count <= kMaxReferenceRanges) break;
    join[i] = true;
    total += cost;
    --count;
  }
  std::vector<SourceRange> result;
  for (std::size_t i = 0; i < joined.size(); ++i) {
    if (i > 0 && join[i - 1]) {
      result.back().length = joined[i].offset + joined[i].length - result.back().offset;
    } else {
      result.push_back(joined[i]);
    }
  }
  total = 0;
  for (std::size_t i = 0; i < result.size(); ++i) {
    if (total + result[i].length > kMaxReferenceBytes) {
      result[i].length = kMaxReferenceBytes - total;
      result.resize(result[i].length == 0 ? i : i + 1);
      break;
    }
    total += result[i].length;
  }
  return result;
}

}  // namespace varnick::delta
