// Which source bytes a batch's new bytes are compressed against, for gaps
// of new bytes beside copies pointing at given places.
#include <gtest/gtest.h>

#include "reference_choice.hpp"

namespace varnick::delta {
namespace {

constexpr ReferenceReach kReach{16, 1000};
constexpr std::uint64_t kSourceSize = 100000;

struct Case {
  const char* name;
  std::vector<Gap> gaps;
  std::vector<SourceRange> expected;
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

std::uint64_t new_bytes_of(const std::vector<Gap>& gaps) {
  std::uint64_t total = 0;
  for (const Gap& gap : gaps) total += gap.length;
  return total;
}

const Case kCases[] = {
    {"nothing_beside_the_new_bytes_refers_to_nothing", {{std::nullopt, 50, std::nullopt}}, {}},
    // The copies around 10 new bytes point 30 bytes apart: what lies between.
    {"an_edit_in_place_refers_to_the_source_between_its_copies", {{1000, 10, 1030}}, {{984, 62}}},
    {"new_bytes_after_the_last_copy_refer_to_what_follows_it", {{1000, 10, std::nullopt}}, {{984, 42}}},
    {"new_bytes_before_the_first_copy_refer_to_what_precedes_it", {{std::nullopt, 10, 1000}}, {{974, 42}}},
    {"the_source_ends_bound_the_ranges", {{std::nullopt, 10, 5}, {kSourceSize - 4, 10, std::nullopt}},
     {{0, 21}, {kSourceSize - 20, 20}}},
    // Copies pointing to either side of a gap far apart: each side alone.
    {"copies_far_apart_give_a_range_each", {{1000, 10, 50000}}, {{984, 42}, {49974, 42}}},
    // The 36 bytes between the two ranges cost less than twice the new bytes.
    {"ranges_close_together_are_joined", {{1000, 10, std::nullopt}, {1078, 10, std::nullopt}},
     {{984, 120}}},
    // 800 bytes between them would take more than twice the 20 new bytes.
    {"ranges_far_apart_stay_apart", {{1000, 10, std::nullopt}, {1842, 10, std::nullopt}},
     {{984, 42}, {1826, 42}}},
};

class ReferenceChoice : public ::testing::TestWithParam<Case> {};

TEST_P(ReferenceChoice, RefersToTheseRanges) {
  const Case& c = GetParam();
  EXPECT_EQ(choose_reference(c.gaps, new_bytes_of(c.gaps), kSourceSize, kReach), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Gaps, ReferenceChoice, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReferenceChoice, StaysWithinTheFormatsLimits) {
  // More ranges than a reference may hold: the nearest are joined, past
  // the budget, until they fit.
  std::vector<Gap> scattered;
  for (std::uint64_t i = 0; i < 3 * kMaxReferenceRanges; ++i) scattered.push_back({i * 1000, 1, std::nullopt});
  const auto few = choose_reference(scattered, new_bytes_of(scattered), 1 << 30, kReach);
  EXPECT_LE(few.size(), kMaxReferenceRanges);
  // Copies pointing all over a huge source: no more bytes than a reference
  // may hold.
  std::vector<Gap> wide;
  for (std::uint64_t i = 0; i < 100; ++i) wide.push_back({i << 24, 1 << 20, std::nullopt});
  const auto capped = choose_reference(wide, new_bytes_of(wide), std::uint64_t{1} << 40, {1 << 10, 4 << 20});
  std::uint64_t total = 0;
  for (const SourceRange& range : capped) total += range.length;
  EXPECT_EQ(total, kMaxReferenceBytes);
  for (std::size_t i = 1; i < capped.size(); ++i) EXPECT_GT(capped[i].offset, capped[i - 1].offset);
}

}  // namespace
}  // namespace varnick::delta
