// Every table of kernels this machine can run, the portable one included,
// against the definitions: each version must give what the plain formula
// gives, lane by lane.
#include "kernels/kernels.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "block_digest.hpp"
#include "kernels/formulas.hpp"
#include "kernels/tag_slots.hpp"
#include "test_support.hpp"

namespace varnick {
namespace {

struct Portable {
  static const Kernels& table() { return kPortableKernels; }
};
#if defined(__x86_64__) && defined(__GNUC__)
struct Sse2 {
  static const Kernels& table() { return kSse2Kernels; }
};
struct Avx2 {
  static const Kernels& table() { return kAvx2Kernels; }
};
struct Avx512 {
  static const Kernels& table() { return kAvx512Kernels; }
};
using Tables = ::testing::Types<Portable, Sse2, Avx2, Avx512>;
#else
using Tables = ::testing::Types<Portable>;
#endif

template <typename Table>
class KernelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!internal::can_run(table)) GTEST_SKIP() << table.name << " does not run on this processor";
  }
  const Kernels& table = Table::table();
};
TYPED_TEST_SUITE(KernelsTest, Tables);

const std::uint8_t* as_bytes(const testing::Bytes& bytes) { return reinterpret_cast<const std::uint8_t*>(bytes.data()); }

TEST(Kernels, TheChosenTableRunsHere) {
  EXPECT_TRUE(internal::can_run(kernels())) << kernels().name;
}

// Eight keys at a time equal the checksum rolled a byte at a time and keyed
// window by window, and leave the checksum where eight rotations would:
// keyed by first bytes or by fingerprints, over bytes of every value and
// runs of 0xFF (the sums' carries), at block lengths from the shortest
// taken to past a 16-bit count.
TYPED_TEST(KernelsTest, EightKeysEqualOneAtATime) {
  for (const bool fingerprinted : {false, true}) {
    for (const std::uint32_t length : {16u, 17u, 64u, 100u, 4096u, 70000u}) {
      for (const auto& [lowest, highest] : {std::pair{0, 255}, std::pair{250, 255}, std::pair{0, 1}}) {
        SCOPED_TRACE(::testing::Message() << (fingerprinted ? "by fingerprints" : "by bytes") << ", length "
                                          << length << ", bytes " << lowest << ".." << highest);
        const testing::Bytes bytes = testing::random_bytes(length + 8 * 40, length + lowest, lowest, highest);
        const std::uint8_t* data = as_bytes(bytes);
        RollingChecksum eights, singles;
        eights.update(data, length);
        singles = eights;
        for (std::uint32_t lead = 0; lead + 8 + length <= bytes.size(); lead += 8) {
          std::uint64_t keys[8];
          this->table.keys_of_next_eight(eights, data + lead, length, fingerprinted, keys);
          for (std::uint32_t j = 1; j <= 8; ++j) {
            singles.rotate(data[lead + j - 1], data[lead + j - 1 + length]);
            const std::uint8_t* window = data + lead + j;
            const std::uint32_t prefix = fingerprinted ? block_fingerprint(window, length) : window_prefix(window, length);
            ASSERT_EQ(keys[j - 1], key_of(singles.weak_hash(), prefix)) << "window " << lead + j;
          }
          ASSERT_EQ(eights.s1, singles.s1);
          ASSERT_EQ(eights.s2, singles.s2);
          ASSERT_EQ(eights.count, singles.count);
        }
      }
    }
  }
}

// A batch of any length up to 64, from any key on, answers as the filter's
// word and bits answer each key: a filter half of whose bits are set, so
// that about one key in sixteen is held.
TYPED_TEST(KernelsTest, FilterBatchAnswersAsEachKey) {
  constexpr unsigned kWordBits = 10;
  std::mt19937_64 random(51);
  std::vector<std::uint64_t> filter(std::size_t{1} << kWordBits);
  for (std::uint64_t& word : filter) word = random();
  std::vector<std::uint64_t> keys(4096);
  for (std::uint64_t& key : keys) key = random();
  std::size_t held = 0;
  for (std::size_t first = 0, round = 0; first + 64 <= keys.size(); first += 61, ++round) {
    const auto count = static_cast<std::uint32_t>(round % 65);
    const std::uint64_t answers = this->table.filter_holds_each(filter.data(), 64 - kWordBits, &keys[first], count);
    for (std::uint32_t i = 0; i < 64; ++i) {
      const std::uint64_t key = keys[first + i];
      const std::uint64_t bits = filter_bits(key);
      const bool expected = i < count && (filter[filter_word(key, 64 - kWordBits)] & bits) == bits;
      ASSERT_EQ((answers >> i) & 1, std::uint64_t{expected}) << "key " << first + i << " of " << count;
      held += expected;
    }
  }
  EXPECT_GT(held, 100u);
}

// The fused step of the scan makes the keys that eight at a time make and
// answers as the filter's batch answers, batch after batch through a run:
// each batch tests the keys made two batches before, as the scan does, on
// a filter three quarters of whose bits are set (a third of keys held).
TYPED_TEST(KernelsTest, ScanBatchEqualsKeysThenFilter) {
  constexpr unsigned kWordBits = 10;
  std::mt19937_64 random(52);
  std::vector<std::uint64_t> filter(std::size_t{1} << kWordBits);
  for (std::uint64_t& word : filter) word = random() | random();
  for (const bool fingerprinted : {false, true}) {
    for (const std::uint32_t length : {16u, 64u, 4096u}) {
      SCOPED_TRACE(::testing::Message() << (fingerprinted ? "by fingerprints" : "by bytes") << ", length " << length);
      constexpr std::uint32_t kBatches = 12;
      const testing::Bytes bytes = testing::random_bytes(length + kScanBatch * kBatches, length, 0, 255);
      const std::uint8_t* data = as_bytes(bytes);
      RollingChecksum fused, apart;
      fused.update(data, length);
      apart = fused;
      std::vector<std::uint64_t> made(kScanBatch * kBatches), expected(kScanBatch * kBatches);
      std::size_t held = 0;
      for (std::uint32_t b = 0; b < kBatches; ++b) {
        const std::uint32_t lead = b * kScanBatch;
        for (std::uint32_t i = 0; i < kScanBatch; i += 8) {
          keys_of_next_eight_portable(apart, data + lead + i, length, fingerprinted, &expected[lead + i]);
        }
        // The first two batches test keys made by hand, the rest those made
        // two batches before.
        const std::uint64_t* tested = b >= 2 ? &made[lead - 2 * kScanBatch] : &expected[lead];
        std::vector<std::uint64_t> copy(tested, tested + kScanBatch);
        const std::uint64_t answers = this->table.scan_batch(fused, data + lead, length, fingerprinted, &made[lead],
                                                             filter.data(), 64 - kWordBits, copy.data());
        ASSERT_EQ(answers, filter_holds_each_portable(filter.data(), 64 - kWordBits, copy.data(), kScanBatch))
            << "batch " << b;
        held += static_cast<std::size_t>(__builtin_popcountll(answers));
        for (std::uint32_t i = 0; i < kScanBatch; ++i) ASSERT_EQ(made[lead + i], expected[lead + i]) << "window " << lead + i + 1;
        ASSERT_EQ(fused.s1, apart.s1);
        ASSERT_EQ(fused.s2, apart.s2);
      }
      EXPECT_GT(held, 5u);
    }
  }
}

// Digests side by side equal OpenSSL's one at a time: every tail length
// around the padding's edges, batches of every size about four and eight.
TYPED_TEST(KernelsTest, DigestsEqualOneAtATime) {
  const auto bytes = testing::random_bytes(20 * 4200 + 20, 10);
  for (std::uint32_t length : {0u, 1u, 3u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u, 4096u, 4200u}) {
    for (std::uint32_t count : {1u, 3u, 4u, 7u, 8u, 9u, 16u, 17u, 20u}) {
      SCOPED_TRACE(::testing::Message() << length << " bytes, " << count << " messages");
      const std::uint8_t* messages[20];
      for (std::uint32_t i = 0; i < count; ++i) messages[i] = as_bytes(bytes) + i * length + i;
      std::uint8_t lanes[20][16];
      this->table.digest_blocks(messages, length, count, lanes);
      for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t single[16];
        block_digest(messages[i], length, single);
        ASSERT_EQ(std::memcmp(lanes[i], single, 16), 0) << "message " << i;
      }
    }
  }
}

TYPED_TEST(KernelsTest, TagSlotsMarkEveryEqualTag) {
  struct Case {
    std::uint32_t tags[kTagSlots];
    std::uint32_t tag;
    std::uint32_t slots;
  };
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, 7, 0b00000000},
      {{7, 0, 0, 0, 0, 0, 0, 0}, 7, 0b00000001},
      {{1, 2, 3, 4, 5, 6, 7, 8}, 8, 0b10000000},
      {{9, 1, 9, 1, 9, 1, 9, 1}, 9, 0b01010101},
      {{0xFFFFFFFF, 2, 3, 4, 0xFFFFFFFF, 6, 7, 8}, 0xFFFFFFFF, 0b00010001},
      {{1, 2, 3, 4, 5, 6, 7, 8}, 0x80000001, 0b00000000},  // only the sign bit differs from slot 0
  };
  for (const Case& c : cases) {
    alignas(16) std::uint32_t tags[kTagSlots];
    std::memcpy(tags, c.tags, sizeof tags);
    EXPECT_EQ(this->table.tag_slots(tags, c.tag), c.slots) << "tag " << c.tag;
  }
}

// The sums of a run of bytes equal their definition, a byte at a time, from
// sums already under way: every remainder, unaligned starts, runs of 0xFF
// (the largest lane sums) and lengths past 16 bits.
TYPED_TEST(KernelsTest, SumsEqualByteByByte) {
  const auto random = testing::random_bytes(200000 + 3, 11);
  const testing::Bytes ones(70000 + 3, '\xFF');
  std::vector<std::uint32_t> lengths;
  for (std::uint32_t length = 0; length <= 260; ++length) lengths.push_back(length);
  for (std::uint32_t length : {4095u, 65535u, 65536u, 70000u}) lengths.push_back(length);
  for (const testing::Bytes* bytes : {&random, &ones}) {
    for (std::uint32_t start = 0; start < 3; ++start) {
      for (const std::uint32_t length : lengths) {
        if (start + length > bytes->size()) continue;
        SCOPED_TRACE(::testing::Message() << "start " << start << ", length " << length);
        const std::uint8_t* data = as_bytes(*bytes) + start;
        std::uint32_t a = 123456789, b = 987654321;
        std::uint32_t slow_a = a, slow_b = b;
        for (std::uint32_t i = 0; i < length; ++i) {
          slow_a += data[i];
          slow_b += slow_a;
        }
        this->table.add_bytes(data, length, a, b);
        ASSERT_EQ(a, slow_a);
        ASSERT_EQ(b, slow_b);
      }
    }
  }
}

}  // namespace
}  // namespace varnick
