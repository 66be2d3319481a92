#include "approximate_matches.hpp"

#include <algorithm>

#include "varnick/format/delta_errors.hpp"

namespace varnick::delta {

namespace {

// A gap in place becomes a copy with differences when at most this many of
// its bytes differ from the source's (a changed version string, a tar
// header's size and checksum), or at least half of them agree. Not
// whatever its bytes: on a SQLite pair, whose updates shift rows within a
// page, taking every gap of up to 64 bytes in place as differences made the
// delta 19% larger (the new bytes compress better against the reference).
constexpr std::uint64_t kFewChanges = 8;

bool plain_copy(const PlannedInstruction& piece) {
  return piece.head.kind != RecordKind::new_data && piece.head.period == 0;
}

// The best prefix of `length` byte pairs read by `agrees(i)`: a byte that
// agrees scores +1, one that differs -1; its length and score.
template <typename Agrees>
std::pair<std::uint64_t, std::uint64_t> best_prefix(std::uint64_t length, std::uint64_t give_up, Agrees agrees) {
  std::int64_t score = 0, best = 0;
  std::uint64_t best_length = 0;
  for (std::uint64_t i = 0; i < length; ++i) {
    score += agrees(i) ? 1 : -1;
    if (score > best) {
      best = score;
      best_length = i + 1;
    } else if (i + 1 - best_length > give_up) {
      break;
    }
  }
  return {best_length, static_cast<std::uint64_t>(best)};
}

}  // namespace

ApproximateMatcher::ApproximateMatcher(DeltaPlanner& planner, Input& source, std::uint64_t source_size,
                                       Input& target, const ApproximateEffort& effort,
                                       const std::atomic<bool>* cancel)
    : planner_(planner),
      source_(source),
      source_size_(source_size),
      target_(target),
      effort_(effort),
      cancel_(cancel) {}

std::optional<PlannedInstruction> ApproximateMatcher::next() {
  while (ready_.empty()) {
    if (ended_) {
      if (!held_) return std::nullopt;
      ready_.push_back(*held_);
      held_.reset();
      continue;
    }
    auto piece = planner_.next();
    if (!piece) {
      ended_ = true;
      if (gap_) close_gap(std::nullopt);
      continue;
    }
    if (piece->head.kind == RecordKind::new_data) {
      if (gap_) {
        gap_->head.size += piece->head.size;
      } else {
        gap_ = piece;
      }
      continue;
    }
    take_copy(*piece);
  }
  const PlannedInstruction front = ready_.front();
  ready_.pop_front();
  return front;
}

bool ApproximateMatcher::stays_on_diagonal(const PlannedInstruction& copy) {
  if (!diagonal_) return false;
  const std::uint64_t at = copy.target_offset;
  const std::uint64_t from = at + *diagonal_;
  const std::uint64_t size = copy.head.size;
  if (copy.head.period == 0 && copy.head.source_offset == from) return true;
  if (size > effort_.recheck || from > source_size_ || size > source_size_ - from) return false;
  forward_source_.resize(static_cast<std::size_t>(size));
  forward_target_.resize(static_cast<std::size_t>(size));
  read_exactly(source_, forward_source_.data(), forward_source_.size(), from);
  read_exactly(target_, forward_target_.data(), forward_target_.size(), at);
  std::uint64_t differ = 0;
  for (std::size_t i = 0; i < forward_source_.size(); ++i) differ += forward_source_[i] != forward_target_[i];
  return differ <= effort_.least_score + size / 64;
}

void ApproximateMatcher::take_copy(PlannedInstruction copy) {
  if (stays_on_diagonal(copy)) {
    const std::uint64_t from = copy.target_offset + *diagonal_;
    if (copy.head.period != 0 || copy.head.source_offset != from) {
      copy.head = RecordHead{RecordKind::copy_with_differences, from, copy.head.size};
    }
  }
  if (gap_) close_gap(copy);
  emit(copy);
  diagonal_.reset();
  if (copy.head.period == 0) diagonal_ = copy.head.source_offset - copy.target_offset;
}

void ApproximateMatcher::emit(const PlannedInstruction& piece) {
  if (held_) {
    RecordHead& before = held_->head;
    const RecordHead& after = piece.head;
    const bool differences =
        before.kind == RecordKind::copy_with_differences || after.kind == RecordKind::copy_with_differences;
    const bool short_exact = (before.kind == RecordKind::copy_with_differences || before.size <= effort_.join) &&
                             (after.kind == RecordKind::copy_with_differences || after.size <= effort_.join);
    if (differences && short_exact && plain_copy(*held_) && plain_copy(piece) &&
        before.source_offset + before.size == after.source_offset) {
      before.kind = RecordKind::copy_with_differences;
      before.size += after.size;
      return;
    }
    ready_.push_back(*held_);
  }
  held_ = piece;
}

void ApproximateMatcher::close_gap(const std::optional<PlannedInstruction>& after) {
  check_cancelled(cancel_);
  const PlannedInstruction gap = *gap_;
  gap_.reset();
  const std::uint64_t length = gap.head.size;
  const std::uint64_t at = gap.target_offset;
  const bool forward = diagonal_.has_value();
  const std::uint64_t forward_from = forward ? at + *diagonal_ : 0;
  const bool backward = after.has_value();
  const std::uint64_t backward_to = backward ? after->head.source_offset : 0;
  const auto differences = [&](std::uint64_t source_offset, std::uint64_t size, std::uint64_t target_offset) {
    emit(PlannedInstruction{RecordHead{RecordKind::copy_with_differences, source_offset, size}, target_offset});
  };

  // The forward growth's bytes serve the gap in place too.
  const std::uint64_t forward_limit =
      forward && forward_from <= source_size_ ? std::min({length, source_size_ - forward_from, effort_.scan}) : 0;
  const std::uint64_t backward_limit = backward ? std::min({length, backward_to, effort_.scan}) : 0;
  forward_source_.resize(static_cast<std::size_t>(forward_limit));
  forward_target_.resize(static_cast<std::size_t>(forward_limit));
  if (forward_limit > 0) {
    read_exactly(source_, forward_source_.data(), forward_source_.size(), forward_from);
    read_exactly(target_, forward_target_.data(), forward_target_.size(), at);
  }
  const bool in_place = forward && backward && backward_to >= forward_from && backward_to - forward_from == length;
  if (in_place) {
    std::uint64_t agree = 0;
    for (std::size_t i = 0; i < forward_source_.size(); ++i) agree += forward_source_[i] == forward_target_[i];
    if (forward_limit - agree <= kFewChanges || 2 * agree >= forward_limit) return differences(forward_from, length, at);
  }

  auto [ahead, ahead_score] = best_prefix(forward_limit, effort_.give_up,
                                          [&](std::uint64_t i) { return forward_source_[i] == forward_target_[i]; });
  if (ahead_score < effort_.least_score) ahead = 0;
  backward_source_.resize(static_cast<std::size_t>(backward_limit));
  backward_target_.resize(static_cast<std::size_t>(backward_limit));
  if (backward_limit > 0) {
    read_exactly(source_, backward_source_.data(), backward_source_.size(), backward_to - backward_limit);
    read_exactly(target_, backward_target_.data(), backward_target_.size(), at + length - backward_limit);
  }
  const std::size_t last = backward_source_.size();
  auto [behind, behind_score] = best_prefix(backward_limit, effort_.give_up, [&](std::uint64_t i) {
    return backward_source_[last - 1 - i] == backward_target_[last - 1 - i];
  });
  if (behind_score < effort_.least_score) behind = 0;

  if (ahead + behind > length) {
    // Split where the two keep the most agreeing bytes: the forward growth
    // takes the gap's bytes before `split`, the backward one the rest.
    const std::uint64_t first = length - behind;
    const auto back_index = [&](std::uint64_t p) { return static_cast<std::size_t>(p - (length - backward_limit)); };
    std::int64_t value = 0, best = 0;
    std::uint64_t split = first;
    for (std::uint64_t p = first; p < ahead; ++p) {
      value += forward_source_[p] == forward_target_[p];
      value -= backward_source_[back_index(p)] == backward_target_[back_index(p)];
      if (value > best) {
        best = value;
        split = p + 1;
      }
    }
    ahead = split;
    behind = length - split;
  }
  if (ahead > 0) differences(forward_from, ahead, at);
  if (length - ahead - behind > 0) {
    emit(PlannedInstruction{RecordHead{RecordKind::new_data, 0, length - ahead - behind}, at + ahead});
  }
  if (behind > 0) differences(backward_to - behind, behind, at + length - behind);
}

}  // namespace varnick::delta
