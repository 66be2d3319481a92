#include "fine_seeds.hpp"

#include <algorithm>
#include <bit>

#include "input_reading.hpp"

namespace varnick::delta {

namespace {
constexpr std::size_t kReadBytes = 1 << 20;
}  // namespace

SeedIndex::SeedIndex(Input& source, std::uint64_t source_size, std::uint64_t step, const std::atomic<bool>* cancel)
    : source_(source), step_(step) {
  if (step == 0 || source_size < kSeedLength || source_size / step >= (std::uint64_t{1} << 32) - 1) return;
  const std::uint64_t entries = (source_size - kSeedLength) / step + 1;
  // At most half the source's size, so that making a delta stays within
  // twice the source's size and 64 MiB: two entries a slot at worst.
  std::uint64_t slots = std::bit_ceil(std::max<std::uint64_t>(entries, 1024));
  if (slots > 1024 && slots * sizeof(Slot) > source_size / 2) slots /= 2;
  slots_.resize(static_cast<std::size_t>(slots));
  mask_ = slots - 1;
  // Read in pieces that overlap by a seed, so that every position's bytes
  // are in one piece; each piece starts at a multiple of the step.
  const std::uint64_t piece = kReadBytes / step * step;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(piece + kSeedLength));
  for (std::uint64_t at = 0; at + kSeedLength <= source_size; at += piece) {
    check_cancelled(cancel);
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), source_size - at));
    read_exactly(source, bytes.data(), length, at);
    for (std::size_t i = 0; i + kSeedLength <= length && i < piece; i += static_cast<std::size_t>(step)) {
      const std::uint64_t hash = seed_hash(bytes.data() + i);
      slots_[static_cast<std::size_t>(hash & mask_)] =
          Slot{static_cast<std::uint32_t>(hash >> 32), static_cast<std::uint32_t>((at + i) / step + 1)};
    }
  }
}

void SeedIndex::read(std::uint8_t* buffer, std::size_t length, std::uint64_t offset) const {
  read_exactly(source_, buffer, length, offset);
}

}  // namespace varnick::delta
