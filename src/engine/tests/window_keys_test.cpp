#include "window_keys.hpp"

#include <gtest/gtest.h>

#include "block_index.hpp"
#include "test_support.hpp"

namespace varnick {
namespace {

// A signature of one block, enough for an index keyed by fingerprints.
struct OneBlockSignature final : SignatureSource {
  const std::string& name() const noexcept override { return name_; }
  std::uint32_t block_size() const noexcept override { return 16; }
  std::uint64_t source_size() const noexcept override { return 16; }
  std::uint64_t block_count_hint() const noexcept override { return 1; }
  std::size_t read_blocks(std::span<BlockSignature> out) override {
    if (delivered || out.empty()) return 0;
    out[0] = BlockSignature{};
    delivered = true;
    return 1;
  }
  std::string name_ = "<signature>";
  bool delivered = false;
};

// Eight keys at a time equal the checksum rolled a byte at a time and keyed
// window by window, and leave the checksum where eight rotations would:
// keyed by first bytes or by fingerprints, over bytes of every value and
// runs of 0xFF (the sums' carries), at block lengths from the shortest
// taken to past a 16-bit count.
TEST(WindowKeys, EightAtATimeEqualOneAtATime) {
  if (!have_eight_keys()) GTEST_SKIP() << "no AVX2 here";
  BlockIndex by_bytes;
  BlockIndex by_fingerprints;
  OneBlockSignature signature;
  build_block_index(by_fingerprints, signature);
  ASSERT_TRUE(by_fingerprints.keyed_by_fingerprints());
  for (const BlockIndex* const index : {&by_bytes, &by_fingerprints}) {
    for (const std::uint32_t length : {16u, 17u, 64u, 100u, 4096u, 70000u}) {
      for (const auto& [lowest, highest] : {std::pair{0, 255}, std::pair{250, 255}, std::pair{0, 1}}) {
        SCOPED_TRACE(::testing::Message() << (index == &by_bytes ? "by bytes" : "by fingerprints") << ", length "
                                          << length << ", bytes " << lowest << ".." << highest);
        const testing::Bytes bytes = testing::random_bytes(length + 8 * 40, length + lowest, lowest, highest);
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
        RollingChecksum eights, singles;
        eights.update(data, length);
        singles = eights;
        for (std::uint32_t lead = 0; lead + 8 + length <= bytes.size(); lead += 8) {
          std::uint64_t keys[8];
          keys_of_next_eight(eights, data + lead, length, index->keyed_by_fingerprints(), keys);
          for (std::uint32_t j = 1; j <= 8; ++j) {
            singles.rotate(data[lead + j - 1], data[lead + j - 1 + length]);
            ASSERT_EQ(keys[j - 1], index->key_of(singles.weak_hash(), data + lead + j, length)) << "window " << lead + j;
          }
          ASSERT_EQ(eights.s1, singles.s1);
          ASSERT_EQ(eights.s2, singles.s2);
          ASSERT_EQ(eights.count, singles.count);
        }
      }
    }
  }
}

}  // namespace
}  // namespace varnick
