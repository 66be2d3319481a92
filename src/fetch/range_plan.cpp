#include "range_plan.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace varnick::fetch {

BlockMap::BlockMap(std::uint64_t size, std::uint32_t block_size)
    : size_(size), block_size_(block_size), places_(blocks_of(size, block_size)) {}

std::uint64_t BlockMap::block_end(std::uint64_t block) const noexcept {
  return std::min(size_, (block + 1) * block_size_);
}

void BlockMap::take(std::uint32_t seed, const DiffInfo& record) {
  if (record.is_new_data() || record.target_size == 0) return;
  const auto new_begin = static_cast<std::uint64_t>(record.source_offset);
  const std::uint64_t new_end = new_begin + record.target_size;
  // Whole blocks only: the first that starts at or after new_begin, up to
  // the last that ends at or before new_end.
  for (std::uint64_t block = (new_begin + block_size_ - 1) / block_size_; block < places_.size(); ++block) {
    const std::uint64_t begin = block * block_size_;
    const std::uint64_t end = block_end(block);
    if (end > new_end) break;
    Place& place = places_[block];
    if (place.seed != kNowhere) continue;
    place.seed = seed;
    place.offset = record.target_offset + (begin - new_begin);
    local_bytes_ += end - begin;
  }
}

void BlockMap::take_repeats(std::span<const std::uint8_t> records, std::size_t record_bytes) {
  if (local_bytes_ == 0 || local_bytes_ == size_ || records.size() != places_.size() * record_bytes) return;
  const auto record = [&](std::uint64_t block) {
    return std::string_view(reinterpret_cast<const char*>(records.data() + block * record_bytes), record_bytes);
  };
  // The map holds the records of whichever side is smaller: once a seed is
  // mostly the file, the blocks not found. On 1 GiB with 100 edits at 12 KiB
  // blocks (87,382 blocks, a hundred or so not found), from the end of the
  // scan to the temporary's creation took 61-84 ms with a map of every
  // block found, 7-9 ms with this. Either way each block not found takes
  // the place of the first block found, in the file's order, with its record.
  const bool few_missing = places_.size() - local_bytes_ / block_size_ <= local_bytes_ / block_size_;
  std::unordered_map<std::string_view, Place> found;
  for (std::uint64_t block = 0; block < places_.size(); ++block) {
    if (few_missing && places_[block].seed == kNowhere) found.emplace(record(block), Place{});
  }
  for (std::uint64_t block = 0; block < places_.size(); ++block) {
    if (!this->found(block)) continue;  // the member, not the map above
    if (few_missing) {
      const auto it = found.find(record(block));
      if (it != found.end() && it->second.seed == kNowhere) it->second = places_[block];
    } else {
      found.try_emplace(record(block), places_[block]);
    }
  }
  for (std::uint64_t block = 0; block < places_.size(); ++block) {
    if (places_[block].seed != kNowhere) continue;
    const auto it = found.find(record(block));
    if (it == found.end() || it->second.seed == kNowhere) continue;
    places_[block] = it->second;
    local_bytes_ += block_end(block) - block * block_size_;
  }
}

void BlockMap::reserve(std::uint64_t block) {
  if (places_[block].seed == kNowhere) places_[block].seed = kReserved;
}

LocalCopy BlockMap::copy_from(std::uint64_t block) const {
  const Place place = places_[block];
  std::uint64_t end = block + 1;
  while (end < places_.size() && found(end) && places_[end].seed == place.seed &&
         places_[end].offset == place.offset + (end - block) * block_size_) {
    ++end;
  }
  const std::uint64_t begin = block * block_size_;
  return LocalCopy{begin, block_end(end - 1) - begin, place.seed, place.offset};
}

std::vector<LocalCopy> BlockMap::copies(std::uint64_t first) const {
  std::vector<LocalCopy> out;
  for (std::uint64_t block = first; block < places_.size();) {
    if (!found(block)) {
      ++block;
      continue;
    }
    out.push_back(copy_from(block));
    block = blocks_of(out.back().offset + out.back().length, block_size_);
  }
  return out;
}

std::vector<ByteRange> BlockMap::missing(std::uint64_t first) const {
  std::vector<ByteRange> out;
  for (std::uint64_t block = first; block < places_.size(); ++block) {
    if (places_[block].seed != kNowhere) continue;
    const std::uint64_t begin = block * block_size_;
    if (!out.empty() && out.back().end == begin) {
      out.back().end = block_end(block);
    } else {
      out.push_back(ByteRange{begin, block_end(block)});
    }
  }
  return out;
}

std::vector<RangeRequest> plan_requests(std::span<const ByteRange> missing, std::size_t ranges_per_request,
                                        std::uint64_t bytes_per_request, std::uint64_t longest_range) {
  std::vector<RangeRequest> out;
  std::uint64_t bytes = 0;
  for (const ByteRange& range : missing) {
    for (std::uint64_t begin = range.begin; begin < range.end;) {
      const std::uint64_t end = std::min(range.end, begin + longest_range);
      if (out.empty() || out.back().size() == ranges_per_request || bytes + (end - begin) > bytes_per_request) {
        out.emplace_back();
        bytes = 0;
      }
      out.back().push_back(ByteRange{begin, end});
      bytes += end - begin;
      begin = end;
    }
  }
  return out;
}

std::string range_header(std::span<const ByteRange> ranges) {
  std::string out = "bytes=";
  for (const ByteRange& range : ranges) {
    if (out.size() > 6) out += ',';
    out += std::to_string(range.begin) + '-' + std::to_string(range.end - 1);
  }
  return out;
}

std::vector<ByteRange> subtract(std::span<const ByteRange> wanted, std::vector<ByteRange> received) {
  std::sort(received.begin(), received.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.begin < b.begin; });
  std::vector<ByteRange> out;
  std::size_t next = 0;
  for (const ByteRange& range : wanted) {
    std::uint64_t at = range.begin;
    // Received pieces that end before this range matter to no later one.
    while (next < received.size() && received[next].end <= at) ++next;
    for (std::size_t i = next; i < received.size() && received[i].begin < range.end && at < range.end; ++i) {
      if (received[i].end <= at) continue;
      if (received[i].begin > at) out.push_back(ByteRange{at, received[i].begin});
      at = std::max(at, received[i].end);
    }
    if (at < range.end) out.push_back(ByteRange{at, range.end});
  }
  return out;
}

}  // namespace varnick::fetch
