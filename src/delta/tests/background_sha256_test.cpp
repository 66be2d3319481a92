// The threaded SHA-256 gives the digest of all bytes in order, however they
// are cut, with or without its thread.
#include <gtest/gtest.h>

#include <random>

#include "varnick/format/background_sha256.hpp"
#include "delta_test_support.hpp"
#include "varnick/making/delta_writer.hpp"

namespace varnick::delta::testing {
namespace {

TEST(BackgroundSha256, DigestOfAllBytesInOrder) {
  const Bytes bytes = random_bytes(37 << 20, 1);
  std::mt19937 random(2);
  for (const bool use_thread : {true, false}) {
    BackgroundSha256 hash(use_thread);
    for (std::size_t at = 0; at < bytes.size();) {
      // Pieces from a byte to beyond the queue's own piece length.
      const std::size_t length = std::min<std::size_t>(bytes.size() - at, 1 + random() % (9 << 20));
      hash.update(std::span(bytes.data() + at, length));
      at += length;
    }
    EXPECT_EQ(hash.finish(), sha256_of(bytes)) << "thread: " << use_thread;
  }
  BackgroundSha256 empty;
  EXPECT_EQ(empty.finish(), sha256_of({}));
}

TEST(BackgroundSha256, DestroyedUnfinished) {
  const Bytes bytes = random_bytes(20 << 20, 3);
  BackgroundSha256 hash;
  hash.update(bytes);
}

// Inputs long enough to be hashed on a thread, read by a whole comparison.
TEST(BackgroundSha256, DigestsOfLargeInputs) {
  const Bytes source = random_bytes(24 << 20, 4);
  Bytes target(source.begin() + (3 << 20), source.end());
  target = target + random_bytes(5 << 20, 5);
  MemoryInput source_input(source), target_input(target);
  const DeltaPlan plan = plan_delta(source_input, target_input, 0);
  EXPECT_EQ(plan.header.source_sha256, sha256_of(source));
  EXPECT_EQ(plan.header.target_sha256, sha256_of(target));
  EXPECT_EQ(plan.header.target_size, target.size());
}

}  // namespace
}  // namespace varnick::delta::testing
