#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "key_sharers.hpp"
#include "test_support.hpp"

namespace varnick {
namespace {

TEST(KeySharers, FindsEachEntryByKeyAndDigestAlone) {
  // Many entries under few keys, digests repeated across keys: only the
  // pair names an entry. Grows through several sizes on the way.
  const testing::Bytes digests = testing::random_bytes(16 * 5000, 15);
  const auto digest = [&](std::size_t i) { return reinterpret_cast<const std::uint8_t*>(digests.data()) + 16 * i; };
  KeySharers table;
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(table.find(1, digest(0)), KeySharers::kNone);
  for (std::uint32_t i = 0; i < 5000; ++i) table.add(i % 3, digest(i % 2500), i);
  EXPECT_EQ(table.size(), 5000u);
  for (std::uint32_t i = 0; i < 5000; ++i) {
    ASSERT_EQ(table.find(i % 3, digest(i % 2500)), i) << i;
  }
  EXPECT_EQ(table.find(3, digest(0)), KeySharers::kNone);
  std::array<std::uint8_t, 16> other{};
  EXPECT_EQ(table.find(0, other.data()), KeySharers::kNone);
  EXPECT_GE(table.memory_bytes(), 2 * 5000 * 28u);
}

}  // namespace
}  // namespace varnick
