// The sampled index behind the matcher's seeds: what it finds, and where it
// holds nothing.
#include <gtest/gtest.h>

#include <cstring>

#include "delta_test_support.hpp"
#include "fine_seeds.hpp"
#include "varnick/input.hpp"

namespace varnick::delta::testing {
namespace {

TEST(SeedIndex, FindsEverySampledPositionAndNothingElse) {
  const Bytes source = random_bytes(100000, 51);
  const Bytes absent = random_bytes(kSeedLength, 52);
  struct Case {
    std::uint64_t step;
  };
  for (const Case c : {Case{1}, Case{16}, Case{32}, Case{4096}}) {
    SCOPED_TRACE("step " + std::to_string(c.step));
    MemoryInput input(source);
    const SeedIndex index(input, source.size(), c.step, nullptr);
    ASSERT_FALSE(index.empty());
    std::size_t found = 0, sampled = 0;
    for (std::uint64_t at = 0; at + kSeedLength <= source.size(); at += c.step) {
      ++sampled;
      const auto candidate = index.candidate(seed_hash(source.data() + at));
      if (!candidate) continue;
      // Every candidate is a sampled position whose bytes hash alike.
      ASSERT_EQ(*candidate % c.step, 0u);
      ASSERT_EQ(seed_hash(source.data() + *candidate), seed_hash(source.data() + at));
      ++found;
    }
    // Half a slot per sampled position or more: at most two positions
    // share one, and the later takes it over.
    EXPECT_GT(found * 10, sampled * 4) << found << " of " << sampled;
    EXPECT_FALSE(index.candidate(seed_hash(absent.data())));
    std::uint8_t read[kSeedLength];
    index.read(read, kSeedLength, 4096);
    EXPECT_EQ(std::memcmp(read, source.data() + 4096, kSeedLength), 0);
  }
  MemoryInput input(source);
  EXPECT_TRUE(SeedIndex(input, source.size(), 0, nullptr).empty());
  EXPECT_TRUE(SeedIndex(input, kSeedLength - 1, 16, nullptr).empty());
}

}  // namespace
}  // namespace varnick::delta::testing
