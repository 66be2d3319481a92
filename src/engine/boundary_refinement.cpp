#include "boundary_refinement.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include "failure.hpp"
#include "varnick/input_window.hpp"

namespace varnick {

// The inputs as the pass reads them: short pieces, the target's in its
// order, so that one window of it serves thousands of reads; the source's
// before each match and after it, in its order where the file was edited in
// place but often elsewhere, so that a window of it is a page, which costs a
// read about as short as the piece asked for.
struct BoundaryRefiner::Windows {
  Windows(Input& source, Input& target)
      : source_before(source, 4 << 10), source_after(source, 4 << 10), target(target, 256 << 10) {}
  InputWindow source_before, source_after, target;
};

namespace {

struct RefinementFiles {
  BoundaryRefiner::Windows& windows;
  std::vector<std::uint8_t>& source_bytes;
  std::vector<std::uint8_t>& target_bytes;
  std::uint32_t block_size;
};

// previous is new data, current a match: move the boundary back by the bytes
// right before it that agree, if a differing byte lies within the span read.
void extend_backward(RefinementFiles& files, DiffInfo& previous, DiffInfo& current) {
  const auto source_offset = static_cast<std::uint64_t>(current.source_offset);
  const auto n = static_cast<std::uint32_t>(std::min(
      {previous.target_size, std::uint64_t{files.block_size}, current.target_offset, source_offset}));
  if (n == 0) return;
  // The comparison starts at the boundary and walks away from it, so it needs
  // every byte of both reads: a short read leaves the boundary alone.
  if (files.windows.target.read_at(files.target_bytes.data(), n, current.target_offset - n) != n) return;
  if (files.windows.source_before.read_at(files.source_bytes.data(), n, source_offset - n) != n) return;
  for (std::uint32_t i = n; i-- > 0;) {
    if (files.source_bytes[i] != files.target_bytes[i]) {
      const std::uint64_t agreeing = n - 1 - i;
      previous.target_size -= agreeing;
      current.source_offset -= static_cast<std::int64_t>(agreeing);
      current.target_offset -= agreeing;
      current.target_size += agreeing;
      return;
    }
  }
}

// current a match, next new data: move the boundary forward by the bytes right
// after it that agree, if a differing byte lies within the bytes both reads
// delivered. The source read comes up short where the matched source range
// ends near the end of the source.
void extend_forward(RefinementFiles& files, DiffInfo& current, DiffInfo& next) {
  const auto m = static_cast<std::uint32_t>(std::min(next.target_size, std::uint64_t{files.block_size}));
  const std::size_t delivered =
      files.windows.target.read_at(files.target_bytes.data(), m, current.target_offset + current.target_size);
  const std::size_t comparable = files.windows.source_after.read_at(
      files.source_bytes.data(), delivered,
      static_cast<std::uint64_t>(current.source_offset) + current.target_size);
  for (std::size_t i = 0; i < comparable; ++i) {
    if (files.source_bytes[i] != files.target_bytes[i]) {
      next.target_size -= i;
      next.target_offset += i;
      current.target_size += i;
      return;
    }
  }
}

}  // namespace

BoundaryRefiner::BoundaryRefiner(Input* source, Input& target, std::uint32_t block_size, const DiffOptions& options)
    : source_(source), target_(target), block_size_(block_size), options_(options) {}

BoundaryRefiner::~BoundaryRefiner() = default;

void BoundaryRefiner::refine_before(DiffResult& result, std::uint64_t end) {
  std::vector<DiffInfo>& infos = result.infos;
  if (source_ == nullptr || !source_->is_open() || !target_.is_open()) {
    next_position_ = std::max(next_position_, end);
    return;
  }
  if (next_position_ >= end) return;
  if (source_bytes_.size() < block_size_) {
    source_bytes_.resize(block_size_);
    target_bytes_.resize(block_size_);
  }
  if (!windows_) windows_ = std::make_unique<Windows>(*source_, target_);
  RefinementFiles files{*windows_, source_bytes_, target_bytes_, block_size_};
  const auto start = std::chrono::steady_clock::now();
  // Each position sees the records as earlier positions left them: a new-data
  // record shrunk at its start by one match is seen shrunk by the next.
  constexpr std::uint64_t kRecordsPerCheck = 4096;
  for (; next_position_ < end; ++next_position_) {
    if (next_position_ % kRecordsPerCheck == 0) reach_checkpoint(options_);
    const auto i = static_cast<std::size_t>(next_position_ - handed_on_);
    DiffInfo& current = infos[i];
    if (current.is_new_data()) continue;
    if (infos[i - 1].is_new_data()) extend_backward(files, infos[i - 1], current);
    if (infos[i + 1].is_new_data()) extend_forward(files, current, infos[i + 1]);
  }
  seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BoundaryRefiner::hand_on(DiffResult& result, std::uint64_t end) {
  const RecordSink* const sink = options_.records;
  if (sink == nullptr || sink->take == nullptr || end <= handed_on_) return;
  std::vector<DiffInfo>& infos = result.infos;
  const auto count = static_cast<std::size_t>(end - handed_on_);
  sink->take(sink->context, infos.data(), count);
  infos.erase(infos.begin(), infos.begin() + static_cast<std::ptrdiff_t>(count));
  handed_on_ = end;
}

void BoundaryRefiner::advance(DiffResult& result) {
  // The scan may still merge a match into its last record: every other one
  // is as the scan will leave it. A position is refined once both its
  // neighbours are, and a record is final once the position after it is.
  const std::uint64_t total = handed_on_ + result.infos.size();
  if (total < 2) return;
  refine_before(result, total - 1 > 1 ? total - 2 : 1);
  hand_on(result, std::max<std::uint64_t>(next_position_, 1) - 1);
}

void BoundaryRefiner::finish(DiffResult& result) {
  const std::uint64_t total = handed_on_ + result.infos.size();
  if (total >= 3) refine_before(result, total - 1);
  hand_on(result, total);
}

void refine_boundaries(DiffResult& result, Input& source, Input& target, std::uint32_t block_size,
                       const DiffOptions& options) {
  BoundaryRefiner refiner(&source, target, block_size, options);
  refiner.finish(result);
}

}  // namespace varnick
