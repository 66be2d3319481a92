#include "delta_planner.hpp"

#include <algorithm>

#include "varnick/format/delta_errors.hpp"
#include "input_reading.hpp"

namespace varnick::delta {

namespace {

constexpr std::size_t kCompareBytes = 64 << 10;
// Copies this short may be taken over by the copy before them when the
// source's bytes after it agree: the comparison points every block of a run
// of zeros (or of any repeated block) at its first occurrence, so that a
// file's zero-filled tail, unchanged in place, comes out as copies from
// elsewhere; with them taken over, an unchanged stretch of a disk image is
// one copy again.
constexpr std::uint64_t kShortCopy = 64 << 10;

constexpr std::size_t kRecordsBetweenChecks = 4096;

bool continues(const RecordHead& before, const RecordHead& after) {
  return before.period == 0 && before.source_offset + before.size == after.source_offset;
}

// `after` starts the range `before` repeats (or is) once more, at a point
// where `before` has just completed it, and takes no more than that range.
bool repeats(const RecordHead& before, const RecordHead& after) {
  const std::uint64_t period = before.period != 0 ? before.period : before.size;
  return before.source_offset == after.source_offset && before.size % period == 0 && after.size <= period;
}

}  // namespace

DeltaPlanner::DeltaPlanner(const std::vector<DiffInfo>& records, Input* source, std::uint64_t source_size,
                           Input& target, const std::atomic<bool>* cancel)
    : records_(records), source_(source), source_size_(source_size), target_(target), cancel_(cancel) {
  if (source_ != nullptr && worth_caching(*source_)) windows_.emplace(*source_);
}

std::optional<PlannedInstruction> DeltaPlanner::next() {
  while (ready_.empty()) {
    if (next_record_ < records_.size()) {
      if (next_record_ % kRecordsBetweenChecks == 0) check_cancelled(cancel_);
      const DiffInfo& info = records_[next_record_++];
      PlannedInstruction piece;
      piece.target_offset = info.target_offset;
      piece.head.size = info.target_size;
      if (info.is_new_data()) {
        piece.head.kind = RecordKind::new_data;
      } else {
        piece.head.source_offset = static_cast<std::uint64_t>(info.source_offset);
      }
      take(piece);
    } else if (!ended_) {
      ended_ = true;
      hand_on(copy_);
      hand_on(gap_);
    } else {
      return std::nullopt;
    }
  }
  const PlannedInstruction front = ready_.front();
  ready_.pop_front();
  return front;
}

void DeltaPlanner::hand_on(std::optional<PlannedInstruction>& piece) {
  if (piece && piece->head.size > 0) ready_.push_back(*piece);
  piece.reset();
}

void DeltaPlanner::take(PlannedInstruction piece) {
  RecordHead& head = piece.head;
  if (head.kind == RecordKind::new_data) {
    if (gap_) {
      gap_->head.size += head.size;
      return;
    }
    if (copy_ && copy_->head.period == 0 && source_ != nullptr) widen_forward(*copy_, piece);
    if (head.size > 0) gap_ = piece;
    return;
  }
  if (gap_) {
    if (source_ != nullptr) widen_backward(piece, *gap_);
    if (gap_->head.size > 0) {
      hand_on(copy_);
      hand_on(gap_);
      copy_ = piece;
      return;
    }
    gap_.reset();
  }
  if (!copy_) {
    copy_ = piece;
  } else if (continues(copy_->head, head)) {
    copy_->head.size += head.size;
  } else if (repeats(copy_->head, head)) {
    if (copy_->head.period == 0) copy_->head.period = copy_->head.size;
    copy_->head.size += head.size;
  } else if (continues_cycle(copy_->head, head)) {
    copy_->head.size += head.size;
  } else if (extends_over(copy_->head, piece)) {
    copy_->head.size += head.size;
  } else {
    hand_on(copy_);
    copy_ = piece;
  }
}

void DeltaPlanner::widen_forward(PlannedInstruction& copy, PlannedInstruction& gap) {
  const std::uint64_t end = copy.head.source_offset + copy.head.size;
  const std::uint64_t grown = agree_forward(end, target_, gap.target_offset, std::min(gap.head.size, source_size_ - end));
  copy.head.size += grown;
  gap.target_offset += grown;
  gap.head.size -= grown;
}

void DeltaPlanner::widen_backward(PlannedInstruction& copy, PlannedInstruction& gap) {
  const std::uint64_t grown =
      agree_backward(copy.head.source_offset, copy.target_offset, std::min(gap.head.size, copy.head.source_offset));
  copy.head.source_offset -= grown;
  copy.head.size += grown;
  copy.target_offset -= grown;
  gap.head.size -= grown;
}

bool DeltaPlanner::continues_cycle(const RecordHead& cycle, const RecordHead& copy) {
  if (cycle.period == 0 || source_ == nullptr) return false;
  const std::uint64_t at = cycle.size % cycle.period;
  if (copy.size > cycle.period - at) return false;
  return agree_forward(cycle.source_offset + at, *source_, copy.source_offset, copy.size) == copy.size;
}

bool DeltaPlanner::extends_over(const RecordHead& before, const PlannedInstruction& after) {
  const RecordHead& copy = after.head;
  if (source_ == nullptr || before.period != 0 || copy.period != 0 || copy.size > kShortCopy) return false;
  const std::uint64_t end = before.source_offset + before.size;
  if (end > source_size_ || copy.size > source_size_ - end) return false;
  const auto length = static_cast<std::size_t>(copy.size);
  // Grown, never shrunk: agree_forward() takes them back to kCompareBytes,
  // and a resize there zero-filled 128 KiB for every copy looked at here.
  if (source_bytes_.size() < length) source_bytes_.resize(length);
  if (target_bytes_.size() < length) target_bytes_.resize(length);
  read_exactly(windows_ ? *windows_ : *source_, source_bytes_.data(), length, end);
  // The bytes the copy gives are the target's where it lands, read in the
  // target's order. The source's bytes it copies lie anywhere (a tar
  // header's zero fields point at the first such block in the source, 1.5
  // MB of places for a pair of source tarballs): read there, 142,000 of
  // them on a 64 MB pair, they missed the cache often enough to take
  // 48,000 reads of the file more (285,000 in all against 237,000) and the
  // delta 0.93 s against 0.77.
  read_exactly(target_, target_bytes_.data(), length, after.target_offset);
  return std::equal(source_bytes_.begin(), source_bytes_.begin() + static_cast<std::ptrdiff_t>(length),
                    target_bytes_.begin());
}

std::uint64_t DeltaPlanner::agree_forward(std::uint64_t from, Input& other, std::uint64_t at, std::uint64_t limit) {
  if (limit == 0) return 0;
  source_bytes_.resize(kCompareBytes);
  target_bytes_.resize(kCompareBytes);
  std::uint64_t agreed = 0;
  while (agreed < limit) {
    check_cancelled(cancel_);
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(kCompareBytes, limit - agreed));
    read_exactly(*source_, source_bytes_.data(), length, from + agreed);
    read_exactly(other, target_bytes_.data(), length, at + agreed);
    const auto differ = std::mismatch(source_bytes_.begin(), source_bytes_.begin() + static_cast<std::ptrdiff_t>(length),
                                      target_bytes_.begin());
    const auto same = static_cast<std::uint64_t>(differ.first - source_bytes_.begin());
    agreed += same;
    if (same < length) break;
  }
  return agreed;
}

std::uint64_t DeltaPlanner::agree_backward(std::uint64_t source_end, std::uint64_t target_end, std::uint64_t limit) {
  if (limit == 0) return 0;
  source_bytes_.resize(kCompareBytes);
  target_bytes_.resize(kCompareBytes);
  std::uint64_t agreed = 0;
  while (agreed < limit) {
    check_cancelled(cancel_);
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(kCompareBytes, limit - agreed));
    read_exactly(*source_, source_bytes_.data(), length, source_end - agreed - length);
    read_exactly(target_, target_bytes_.data(), length, target_end - agreed - length);
    const auto end = static_cast<std::ptrdiff_t>(length);
    const auto differ = std::mismatch(std::make_reverse_iterator(source_bytes_.begin() + end), source_bytes_.rend(),
                                      std::make_reverse_iterator(target_bytes_.begin() + end));
    const auto same = static_cast<std::uint64_t>(differ.first - std::make_reverse_iterator(source_bytes_.begin() + end));
    agreed += same;
    if (same < length) break;
  }
  return agreed;
}

}  // namespace varnick::delta
