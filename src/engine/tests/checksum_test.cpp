#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "block_digest.hpp"
#include "rolling_checksum.hpp"
#include "test_support.hpp"

namespace varnick {
namespace {

const std::uint8_t* as_bytes(const testing::Bytes& text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

// The weak checksum as its definition reads: every byte enters as its value
// plus 31, one at a time.
RollingChecksum byte_by_byte(const std::uint8_t* data, std::uint32_t length) {
  RollingChecksum sum;
  for (std::uint32_t i = 0; i < length; ++i) {
    sum.s1 += data[i] + CHAR_OFFSET;
    sum.s2 += sum.s1;
  }
  sum.count = length;
  return sum;
}

TEST(RollingChecksum, WorkedExampleAndRotate) {
  RollingChecksum sum;
  sum.update(as_bytes("abc"), 3);
  // a, b, c enter as 128, 129, 130.
  EXPECT_EQ(sum.s1, 387u);
  EXPECT_EQ(sum.s2, 772u);  // 128 + 257 + 387
  EXPECT_EQ(sum.count, 3u);
  EXPECT_EQ(sum.weak_hash(), 0x03040183u);

  sum.rotate('a', 'd');
  EXPECT_EQ(sum.s1, 390u);
  EXPECT_EQ(sum.s2, 778u);  // 772 + 390 - 3 * 128
  EXPECT_EQ(sum.weak_hash(), 0x030A0186u);

  sum.update(as_bytes(""), 0);
  EXPECT_EQ(sum.s1, 390u);
  EXPECT_EQ(sum.s2, 778u);
  EXPECT_EQ(sum.count, 3u);
}

TEST(RollingChecksum, UpdateMatchesByteByByteAtEveryLengthAndStart) {
  // The sums run sixteen bytes at a time, in vector lanes where there are
  // any: every remainder, unaligned starts, and a window grown in two steps.
  const auto bytes = testing::random_bytes(400, 11);
  const testing::Bytes ones(300, 0xFF);
  for (const testing::Bytes* text : {&bytes, &ones}) {
    for (std::uint32_t start = 0; start < 3; ++start) {
      for (std::uint32_t length = 0; length <= 260; ++length) {
        SCOPED_TRACE(::testing::Message() << "start " << start << ", length " << length);
        const std::uint8_t* data = as_bytes(*text) + start;
        RollingChecksum fast;
        fast.update(data, length);
        const RollingChecksum slow = byte_by_byte(data, length);
        ASSERT_EQ(fast.s1, slow.s1);
        ASSERT_EQ(fast.s2, slow.s2);
        RollingChecksum split;
        split.update(data, length / 3);
        split.update(data + length / 3, length - length / 3);
        ASSERT_EQ(split.s1, slow.s1);
        ASSERT_EQ(split.s2, slow.s2);
      }
    }
  }
}

TEST(RollingChecksum, ClosedFormMatchesByteByByteForLongWindows) {
  const auto bytes = testing::random_bytes(200000, 7);
  for (std::uint32_t length : {1u, 15u, 16u, 17u, 65535u, 65536u, 65537u, 100000u, 200000u}) {
    SCOPED_TRACE(length);
    RollingChecksum fast;
    fast.update(as_bytes(bytes), length);
    const RollingChecksum slow = byte_by_byte(as_bytes(bytes), length);
    EXPECT_EQ(fast.s1, slow.s1);
    EXPECT_EQ(fast.s2 & 0x7FFFFFFFu, slow.s2 & 0x7FFFFFFFu);
    EXPECT_EQ(fast.weak_hash(), slow.weak_hash());
  }
}

TEST(RollingChecksum, UpdateInPiecesEqualsOneUpdate) {
  const auto bytes = testing::random_bytes(1000, 8);
  RollingChecksum whole;
  whole.update(as_bytes(bytes), 1000);
  RollingChecksum pieces;
  pieces.update(as_bytes(bytes), 333);
  pieces.update(as_bytes(bytes) + 333, 667);
  EXPECT_EQ(pieces.s1, whole.s1);
  EXPECT_EQ(pieces.s2, whole.s2);
}

TEST(RollingChecksum, RotateTracksAFreshUpdate) {
  const auto bytes = testing::random_bytes(80000, 9);
  for (std::uint32_t window : {1u, 4u, 64u, 70000u}) {
    SCOPED_TRACE(window);
    RollingChecksum rolling;
    rolling.update(as_bytes(bytes), window);
    for (std::uint32_t start = 1; start + window <= bytes.size() && start <= 10000; ++start) {
      rolling.rotate(as_bytes(bytes)[start - 1], as_bytes(bytes)[start + window - 1]);
      if (start % 997 == 0 || start == 10000) {
        RollingChecksum fresh;
        fresh.update(as_bytes(bytes) + start, window);
        ASSERT_EQ(rolling.weak_hash(), fresh.weak_hash()) << "after " << start << " steps";
      }
    }
  }
}

TEST(BlockDigest, KnownDigests) {
  struct Case {
    testing::Bytes input;
    const char* hex;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::uint8_t digest[16];
    block_digest(as_bytes(c.input), static_cast<std::uint32_t>(c.input.size()), digest);
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    EXPECT_STREQ(hex, c.hex);
  }
}

// A digest read from an input is its bytes' digest wherever they lie: in a
// page, across two, at the input's end, past it, read again from the pages
// a thread keeps; and a second input in the first one's place is read as
// itself, not through the first one's pages.
TEST(BlockDigest, OfAnInputsBytesWhereverTheyLie) {
  const testing::Bytes bytes = testing::random_bytes(3 * 4096 + 100, 7);
  const testing::Bytes other = testing::random_bytes(bytes.size(), 8);
  struct Case {
    std::uint64_t offset;
    std::uint32_t length;
  };
  const Case cases[] = {{0, 64}, {4032, 64}, {4090, 64}, {3 * 4096, 100}, {3 * 4096 + 50, 64},
                        {100, 9000}, {0, 20000}, {bytes.size(), 1}};
  std::unique_ptr<MemoryInput> input;
  for (const testing::Bytes* contents : {&bytes, &other, &bytes}) {
    input.reset();  // the next one likely where this one was
    input = std::make_unique<MemoryInput>(*contents);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Bytes(std::to_string(c.offset) + " " + std::to_string(c.length)));
      const bool readable = c.offset + c.length <= contents->size();
      for (int pass = 0; pass < 2; ++pass) {
        std::uint8_t read[16], expected[16];
        ASSERT_EQ(input_digest(*input, c.offset, c.length, read), readable);
        if (!readable) continue;
        block_digest(contents->data() + c.offset, c.length, expected);
        EXPECT_EQ(std::memcmp(read, expected, 16), 0);
      }
    }
  }
}

}  // namespace
}  // namespace varnick
