// Which bytes of the new file come from where: the blocks the seeds' scans
// found, and the ranges left to download, grouped into requests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "varnick/diff_types.hpp"
#include "varnick/signature.hpp"

namespace varnick::fetch {

// The bytes [begin, end) of the new file.
struct ByteRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::uint64_t length() const noexcept { return end - begin; }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// Bytes of the new file found in a seed: `length` bytes at `seed_offset` of
// seed number `seed` are those at `offset`.
struct LocalCopy {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint32_t seed = 0;
  std::uint64_t seed_offset = 0;
  friend bool operator==(const LocalCopy&, const LocalCopy&) = default;
};

// For each block of the new file, the first seed place found for it. 12
// bytes a block (a 1 GiB file at 4 KiB blocks: 3 MiB).
class BlockMap {
 public:
  BlockMap(std::uint64_t size, std::uint32_t block_size);

  // Takes a match record of the scan of seed number `seed` (the seed being
  // the scan's target, the new file its source): the blocks of the new file
  // it covers whole, and not found before, are to be copied from the seed.
  void take(std::uint32_t seed, const DiffInfo& record);

  // Blocks of the new file whose signature records (`records`, one of
  // `record_bytes` per block, in order) are the same hold the same bytes,
  // as surely as their digests tell: each block not found takes the seed
  // place of the first one found with its record. A disk image's zero
  // blocks, or a file's repeated records, are found once by the scan (the
  // index keeps one block per content) and copied everywhere they occur.
  void take_repeats(std::span<const std::uint8_t> records, std::size_t record_bytes);

  // Block number `block`, not found before, is to be downloaded whatever
  // the scans find: it is neither a copy nor missing, and no scan or repeat
  // gives it a seed place.
  void reserve(std::uint64_t block);
  // Whether block number `block` has a seed place or is reserved.
  bool decided(std::uint64_t block) const noexcept { return places_[block].seed != kNowhere; }
  // Whether it has a seed place.
  bool found(std::uint64_t block) const noexcept { return decided(block) && places_[block].seed != kReserved; }
  // A found block's seed number and its offset there.
  std::uint32_t seed_of(std::uint64_t block) const noexcept { return places_[block].seed; }
  std::uint64_t seed_offset_of(std::uint64_t block) const noexcept { return places_[block].offset; }

  std::uint64_t size() const noexcept { return size_; }
  std::uint32_t block_size() const noexcept { return block_size_; }
  std::uint64_t local_bytes() const noexcept { return local_bytes_; }
  // The run of blocks from block number `block` (found) that follow each
  // other in one seed, in the same order there: one copy.
  LocalCopy copy_from(std::uint64_t block) const;
  // The runs of blocks found from block number `first` on, each one copy
  // as copy_from() gives it.
  std::vector<LocalCopy> copies(std::uint64_t first = 0) const;
  // The runs of blocks neither found nor reserved from block `first` on, in
  // order.
  std::vector<ByteRange> missing(std::uint64_t first = 0) const;

 private:
  static constexpr std::uint32_t kNowhere = 0xFFFFFFFFu;
  static constexpr std::uint32_t kReserved = 0xFFFFFFFEu;
  struct Place {
    std::uint32_t seed = kNowhere;
    std::uint64_t offset = 0;
  } __attribute__((packed));

  std::uint64_t block_end(std::uint64_t block) const noexcept;

  std::uint64_t size_;
  std::uint32_t block_size_;
  std::uint64_t local_bytes_ = 0;
  std::vector<Place> places_;
};

// One request's ranges, in ascending order.
using RangeRequest = std::vector<ByteRange>;

// Groups `missing` (ascending, disjoint) into requests: ranges split into
// pieces of at most `longest_range` bytes so that several connections share
// a long run, then at most `ranges_per_request` ranges and about
// `bytes_per_request` bytes to a request.
std::vector<RangeRequest> plan_requests(std::span<const ByteRange> missing, std::size_t ranges_per_request,
                                        std::uint64_t bytes_per_request, std::uint64_t longest_range);

// The Range header's value for `ranges`: "bytes=0-99,200-299".
std::string range_header(std::span<const ByteRange> ranges);

// What of `wanted` is not in `received` (both ascending; `received` may
// overlap itself and reach outside `wanted`).
std::vector<ByteRange> subtract(std::span<const ByteRange> wanted, std::vector<ByteRange> received);

}  // namespace varnick::fetch
