#include "seed_scan.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>

#include "varnick/format/byte_stream.hpp"
#include "varnick/format/delta_errors.hpp"
#include "signature_reader.hpp"

namespace varnick::fetch {

LoadedSignature parse_signature(std::vector<std::uint8_t> bytes, std::string name) {
  LoadedSignature loaded;
  loaded.bytes = std::move(bytes);
  loaded.name = std::move(name);
  delta::MemorySource in(loaded.bytes);
  signature::SignatureReader reader(in, loaded.name);
  std::array<BlockSignature, 4096> blocks;
  while (reader.read_blocks(blocks) == blocks.size()) {
  }
  loaded.source_sha256 = reader.finish();
  loaded.header = reader.header();
  return loaded;
}

namespace {

// A stretch of a seed, [begin, end), read as an input of its own: the scan
// of one stretch hands its records on when it ends, so that a match that
// runs on for a third of the file (a file that changed only after it) is
// handed on at each stretch's end, not once at its own, and the copy and
// the hash behind the scan start at once.
class SeedStretch final : public Input {
 public:
  SeedStretch(Input& seed, std::uint64_t begin, std::uint64_t end) : seed_(seed), begin_(begin), end_(end) {
    name_ = seed.name();
  }

  std::uint64_t size_hint() const noexcept override {
    const std::uint64_t size = seed_.size_hint();
    return std::min(size, end_) > begin_ ? std::min(size, end_) - begin_ : 0;
  }
  // A failed read of the seed ends the stretch early; scan_seed then
  // throws the seed's own error.
  std::size_t read_at(void* buffer, std::size_t length, std::uint64_t offset) noexcept override {
    return seed_.read_at(buffer, clamp(length, offset), begin_ + offset);
  }
  std::size_t read_shared(void* buffer, std::size_t length, std::uint64_t offset) const noexcept override {
    return seed_.read_shared(buffer, clamp(length, offset), begin_ + offset);
  }
  bool shares_reads() const noexcept override { return seed_.shares_reads(); }
  bool reads_in_parallel() const noexcept override { return seed_.reads_in_parallel(); }

 private:
  std::size_t clamp(std::size_t length, std::uint64_t offset) const noexcept {
    if (offset >= end_ - begin_) return 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(length, end_ - begin_ - offset));
  }

  Input& seed_;
  std::uint64_t begin_;
  std::uint64_t end_;
};

}  // namespace

namespace {

// The stretches of the seeds to scan, in order, as the targets of one
// comparison with the signature, indexed once for them all.
class SeedStretches final : public TargetFeed {
 public:
  SeedStretches(std::span<Input* const> seeds, std::uint32_t block_size, std::uint64_t first_stretch,
                const std::function<bool(std::uint32_t)>& scan_it)
      : seeds_(seeds), block_size_(block_size), first_stretch_(first_stretch), scan_it_(scan_it) {}

  Input* next() override {
    if (stretch_) {
      Input& seed = *seeds_[seed_];
      stretch_.reset();
      if (seed.read_failed()) {
        failed_ = &seed;
        return nullptr;
      }
      if (!last_) return open(end_ - block_size_, 2 * length_);
      ++seed_;
    }
    for (; seed_ < seeds_.size(); ++seed_) {
      if (!scan_it_(seed_)) continue;
      seed_size_ = seeds_[seed_]->size_hint();
      return open(0, first_stretch_);
    }
    return nullptr;
  }

  std::uint32_t seed() const noexcept { return seed_; }
  // Of the stretch being scanned, in its seed.
  std::uint64_t begin() const noexcept { return begin_; }
  std::uint64_t seed_size() const noexcept { return seed_size_; }
  // The seed whose read failed, which stopped the scans.
  Input* failed() const noexcept { return failed_; }

 private:
  // Stretches overlap by a block, so that a block across the end of one is
  // whole in the next; the last one reads to the seed's end, whatever its
  // size now. A block found twice is taken once.
  Input* open(std::uint64_t begin, std::uint64_t length) {
    last_ = seed_size_ < 4 * first_stretch_ || seed_size_ <= begin + 2 * length || length <= 2 * block_size_;
    begin_ = begin;
    length_ = length;
    end_ = last_ ? std::numeric_limits<std::uint64_t>::max() : begin + length;
    stretch_.emplace(*seeds_[seed_], begin_, end_);
    return &*stretch_;
  }

  std::span<Input* const> seeds_;
  std::uint64_t block_size_;
  std::uint64_t first_stretch_;
  const std::function<bool(std::uint32_t)>& scan_it_;
  std::uint32_t seed_ = 0;
  std::uint64_t seed_size_ = 0;
  std::uint64_t begin_ = 0;
  std::uint64_t length_ = 0;
  std::uint64_t end_ = 0;
  bool last_ = false;
  std::optional<SeedStretch> stretch_;
  Input* failed_ = nullptr;
};

}  // namespace

void scan_seeds(const LoadedSignature& signature, std::span<Input* const> seeds, BlockMap& map,
                const DiffOptions& options, OrderedPlanner* planner,
                const std::function<bool(std::uint32_t)>& scan_it, std::uint64_t first_stretch) {
  SeedStretches stretches(seeds, signature.header.block_size, first_stretch, scan_it);
  struct Context {
    BlockMap& map;
    const SeedStretches& stretches;
    OrderedPlanner* planner;
    const ScanProgress* progress;
  } context{map, stretches, planner, options.progress};
  const RecordSink sink{[](void* raw, const DiffInfo* records, std::size_t count) {
                          auto& into = *static_cast<Context*>(raw);
                          for (std::size_t i = 0; i < count; ++i) {
                            DiffInfo record = records[i];
                            record.target_offset += into.stretches.begin();
                            into.map.take(into.stretches.seed(), record);
                          }
                          if (into.planner != nullptr) into.planner->advance();
                        },
                        &context};
  // Progress over the whole seed, not the stretch.
  const ScanProgress progress{[](void* raw, std::uint64_t done, std::uint64_t) {
                                const auto& scan = *static_cast<Context*>(raw);
                                scan.progress->report(scan.progress->context, scan.stretches.begin() + done,
                                                      scan.stretches.seed_size());
                              },
                              &context};
  DiffOptions scan = options;
  scan.records = &sink;
  if (options.progress != nullptr && options.progress->report != nullptr) scan.progress = &progress;
  delta::MemorySource in(signature.bytes);
  signature::SignatureReader reader(in, signature.name);
  const DiffOutcome outcome = compute_diff(reader, stretches, scan);
  delta::throw_if_failed(outcome.error);
  if (stretches.failed() != nullptr) throw delta::EngineError(stretches.failed()->read_error());
}

namespace {

// Edits told as such: runs of at most this many bytes, at most
// 1/kGuessShare of the file in all. An edit of a few bytes spoils one or
// two blocks; what the bounds let through that a scan would have found
// elsewhere costs at most that share of the file's bytes.
constexpr std::uint64_t kLongestGuess = std::uint64_t{256} << 10;
constexpr std::uint64_t kGuessShare = 64;

bool same_block(const BlockSignature& seed, const BlockSignature& wanted, std::uint32_t digest_bytes) noexcept {
  return seed.weak_hash == wanted.weak_hash && seed.fingerprint == wanted.fingerprint &&
         std::equal(wanted.digest.begin(), wanted.digest.begin() + digest_bytes, seed.digest.begin());
}

// The record of a full block of zeros, signed as any block is.
std::optional<BlockSignature> zero_block_record(std::uint32_t block_size) {
  struct One final : SignatureSink {
    std::optional<BlockSignature> block;
    void take(std::span<const BlockSignature> blocks) override {
      if (!block && !blocks.empty()) block = blocks[0];
    }
  } sink;
  const std::vector<std::uint8_t> zeros(block_size, 0);
  MemoryInput input(zeros);
  DiffOptions options;
  options.threads = 1;
  if (!compute_signature(input, static_cast<std::int32_t>(block_size), sink, options).ok()) return std::nullopt;
  return sink.block;
}

}  // namespace

std::vector<ByteRange> written_extents(const LoadedSignature& signature) {
  const std::uint64_t size = signature.header.source_size;
  const std::uint32_t block_size = signature.header.block_size;
  const std::optional<BlockSignature> zero = zero_block_record(block_size);
  if (!zero) return {ByteRange{0, size}};
  const std::uint32_t digest_bytes = signature.header.digest_bytes;
  const std::uint8_t* const records = signature.bytes.data() + signature.header.header_bytes();
  const std::size_t record_bytes = signature.header.block_bytes();
  std::vector<ByteRange> extents;
  std::uint64_t written_from = 0;  // where the extent being gathered starts
  std::uint64_t zeros_from = 0;    // where the run of zero blocks before `at` starts
  const std::uint64_t full_blocks = size / block_size;
  for (std::uint64_t block = 0; block <= full_blocks; ++block) {
    const std::uint64_t at = block * block_size;
    const bool zeros = block < full_blocks &&
                       same_block(*zero, signature::decode_block(records + block * record_bytes, digest_bytes),
                                  digest_bytes);
    if (zeros) continue;
    if (at - zeros_from >= kShortestHole) {
      if (zeros_from > written_from) extents.push_back(ByteRange{written_from, zeros_from});
      written_from = at;
    }
    zeros_from = at + block_size;
  }
  if (size > written_from) extents.push_back(ByteRange{written_from, size});
  return extents;
}

OrderedPlanner::OrderedPlanner(const LoadedSignature& signature, BlockMap& map, OutputAssembly& out,
                               std::function<void(const ByteRange&)> download_now)
    : signature_(signature),
      map_(map),
      out_(out),
      download_now_(std::move(download_now)),
      blocks_(blocks_of(signature.header.source_size, signature.header.block_size)),
      zero_block_(zero_block_record(signature.header.block_size)) {}

std::uint64_t OrderedPlanner::block_end(std::uint64_t block) const noexcept {
  return std::min<std::uint64_t>(signature_.header.source_size, (block + 1) * signature_.header.block_size);
}

std::uint64_t OrderedPlanner::record_key(std::uint64_t block) const noexcept {
  const std::size_t record_bytes = signature_.header.block_bytes();
  const auto* const record = reinterpret_cast<const char*>(signature_.bytes.data() + signature_.header.header_bytes() +
                                                           block * record_bytes);
  return std::hash<std::string_view>{}(std::string_view(record, record_bytes));
}

bool OrderedPlanner::guessable(std::uint64_t first, std::uint64_t end) {
  const std::uint64_t block_size = signature_.header.block_size;
  const std::uint64_t bytes = block_end(end - 1) - first * block_size;
  if (bytes > kLongestGuess || (guessed_ + bytes) * kGuessShare > signature_.header.source_size) return false;
  // Between two blocks of the seed being scanned (the seeds before it lack
  // the run), as far apart there as here give or take the run's bound: the
  // rest of the file goes on after the edit.
  if (map_.seed_of(end) != *guess_seed_) return false;
  if (first > 0) {
    if (map_.seed_of(first - 1) != *guess_seed_) return false;
    const std::uint64_t there = map_.seed_offset_of(end) - map_.seed_offset_of(first - 1);
    const std::uint64_t here = (end - first + 1) * block_size;
    if (map_.seed_offset_of(end) < map_.seed_offset_of(first - 1) ||
        (there > here ? there - here : here - there) > kLongestGuess) {
      return false;
    }
  }
  if (!repeated_) {
    std::vector<std::uint64_t> keys(static_cast<std::size_t>(blocks_));
    for (std::uint64_t block = 0; block < blocks_; ++block) keys[block] = record_key(block);
    std::sort(keys.begin(), keys.end());
    std::vector<std::uint64_t> repeated;
    for (std::size_t i = 1; i < keys.size(); ++i) {
      if (keys[i] == keys[i - 1] && (repeated.empty() || repeated.back() != keys[i])) repeated.push_back(keys[i]);
    }
    repeated_ = std::move(repeated);
  }
  const std::uint32_t digest_bytes = signature_.header.digest_bytes;
  const std::uint8_t* const records = signature_.bytes.data() + signature_.header.header_bytes();
  const std::size_t record_bytes = signature_.header.block_bytes();
  for (std::uint64_t block = first; block < end; ++block) {
    if (block_end(block) - block * block_size == block_size &&
        same_block(*zero_block_, signature::decode_block(records + block * record_bytes, digest_bytes),
                   digest_bytes)) {
      return false;
    }
    if (std::binary_search(repeated_->begin(), repeated_->end(), record_key(block))) return false;
  }
  return true;
}

void OrderedPlanner::advance() {
  const std::uint64_t block_size = signature_.header.block_size;
  while (planned_ < blocks_) {
    if (map_.found(planned_)) {
      const LocalCopy copy = map_.copy_from(planned_);
      out_.plan_copy(copy);
      planned_ = blocks_of(copy.offset + copy.length, block_size);
      continue;
    }
    if (!guess_seed_) break;
    // Not found: an edit only once a block found after it tells so. A run
    // longer than an edit is not looked at to its end, which a file with
    // little found would cost for each batch of records.
    std::uint64_t end = planned_ + 1;
    while (end < blocks_ && !map_.found(end) && (end - planned_) * block_size <= kLongestGuess) ++end;
    if (end == blocks_ || !guessable(planned_, end)) break;
    const ByteRange range{planned_ * block_size, end * block_size};
    for (std::uint64_t block = planned_; block < end; ++block) map_.reserve(block);
    out_.plan_download(range);
    download_now_(range);
    guessed_ += range.length();
    planned_ = end;
  }
  out_.flush_plan();
}

}  // namespace varnick::fetch
