#include "approximate_matches.hpp"

#include <algorithm>
#include <array>
#include <numeric>

#include "fine_seeds.hpp"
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
// A short gap in place is taken as differences when at least an eighth of
// it agrees: a tar header's timestamps (`mtime=1711230430.78` against
// `mtime=1714931592.68`), whose differences repeat from header to header
// as well as their new bytes would, and spare two instructions each. Gaps
// of up to 32 bytes: the SQLAlchemy tar pair 38,637 -> 36,696 bytes, a
// package's data tar 0.1% smaller, the SQLite pair 0.04% larger; up to
// 64 bytes no smaller and the SQLite pair 0.1% larger.
constexpr std::uint64_t kShortGap = 32;
constexpr std::uint64_t kShortGapAgrees = 8;  // one byte in this many

// A seed is weighed against the diagonal the gap's bytes follow over this
// many bytes from where it starts; it is grown exactly at most this far
// each way (the growths between seeds take it further).
constexpr std::uint64_t kSeedWindow = 256;
// The least share, in percent, of the window after a seed that agrees
// along its diagonal. Without it, the seeds on a SQLite pair cost 20 KB of
// instructions for 12 KB of bytes saved (1.3% larger); at 85 it is no larger
// than without seeds, and the libraries keep their gain (75: 0.7% larger
// there; 95: the data tar 0.5% larger).
constexpr std::uint64_t kSeedAgrees = 85;
// The bytes skipped at once where the diagonal followed is as good as any
// seed could be (find_seeds).
constexpr std::uint64_t kSkipBytes = 64;
// The gap's bytes are read this many at a time to be looked up.
constexpr std::uint64_t kSeedPiece = 1 << 20;
// Positions looked up ahead of time, so that their slots are in the caches
// when looked at: 8 ahead left most of the look-ups' time in cache misses.
constexpr std::uint64_t kPrefetchAhead = 32;
// The most seeds looked for at once: a gap that gives more is closed in
// parts, the writer taking each part's instructions before the next is
// looked at. One gap can be the whole target: pieces of a small source,
// each with a byte changed every few dozen, match no block of the
// comparison and give a seed every few hundred bytes, millions of them,
// which held with their instructions took 92 MB for a 128 MiB target of a
// 1 MiB source (its bound: 66 MiB) and grew with the target. This many
// hold well under 1 MiB; a gap of the benchmark's real pairs gives at most 6.
constexpr std::size_t kMostSeedsInAGap = std::size_t{1} << 12;

// A short copy from elsewhere is tried along the diagonals of the copies
// of at least kAnchorBytes (and longer than it) among the next kLookAhead
// pieces planned, within kLookReach target bytes of it, at most
// kMostAnchors of them, first to last: the first may itself be bytes found
// elsewhere (a page's boilerplate, the same in every page). On the
// SQLAlchemy tar pair, trying only the first gave 38,830 bytes, the
// longest 40,212, the first four 38,730.
constexpr std::size_t kLookAhead = 16;
constexpr std::uint64_t kLookReach = 64 << 10;
constexpr std::uint64_t kAnchorBytes = 1 << 10;
constexpr std::size_t kMostAnchors = 4;

// A copy with differences of kNearWindow to kNearMost bytes is split where,
// from a byte that differs and a window of kNearWindow bytes that its own
// diagonal misses at least half of, the window agrees but for kNearMisses
// along a diagonal up to kNearShift bytes off its own, and that diagonal
// then agrees with kNearGain bytes more than its own before it falls
// behind: a SQLite page's cell pointers after a cell was removed, two
// bytes on, 73,000 of the SQLite pair's 185,000 nonzero differences. Where
// the window does not agree, the next kNearSkip bytes are not looked at
// again. Measured on the five real pairs at level 3: a window of 32 bytes
// gave the SQLite pair 965,366 bytes, 24 bytes 961,912 (16: 963,152, and
// the libarrow pair 2% larger); shifts of up to 16 bytes 0.1% smaller
// than 8 for twice the look-ups; no miss allowed 0.4% larger, 4 the
// libarrow pair 2% larger; a gain of 8 or 24 no smaller. A skip of 1 byte
// was no smaller than 4; 16 0.4% larger. Up to 1 MiB, reading the copies
// again made the data tar's and libarrow's deltas 7-10% slower (CPU) for
// 0.05% of libarrow's size; the SQLite pair's pages are 4 KiB. Nor does
// looking further pay: where no diagonal up to kNearShift off agrees, the
// window's first 8 bytes looked up in the source up to 4 KiB around the
// copy (a cell moved within its page), and a diagonal found there taken as
// those near are, gave the SQLite pair 960,721 bytes against 961,913
// (0.12%) for 13% more time at level 3 (18% CPU), and libarrow 14% more
// time and 21 bytes more. Few of the differences left are cells moved in
// their page: of the 185,000 bytes that differ in the SQLite pair's copies
// with differences before they are split, 127,000 lie in copies of 64 to
// 255 bytes between new bytes, none in a copy of a page or more.
constexpr std::uint64_t kNearWindow = 24;
constexpr std::uint64_t kNearMost = 16 << 10;
constexpr std::uint64_t kNearShift = 8;
constexpr std::uint64_t kNearMisses = 2;
constexpr std::uint64_t kNearGain = 16;
constexpr std::uint64_t kNearSkip = 4;
// The walk along the other diagonal ends kNearStall bytes after its lead
// last grew, and kNearReach bytes from its start while that lead is still
// short of kNearGain: without both, bytes where the two diagonals agree
// alike (or differ alike) kept it walking to the copy's end from every
// window, and a copy of agreeing and shifted stretches that never gains
// enough cost its length again for every few bytes of it.
constexpr std::uint64_t kNearStall = 256;
constexpr std::uint64_t kNearReach = 256;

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
                                       const std::atomic<bool>* cancel, const SeedIndex* seeds)
    : planner_(planner),
      source_(source),
      source_size_(source_size),
      target_(target),
      effort_(effort),
      cancel_(cancel),
      seeds_(seeds != nullptr && !seeds->empty() ? seeds : nullptr) {}

std::optional<PlannedInstruction> ApproximateMatcher::next() {
  while (ready_.empty()) {
    if (gap_ && (waiting_ || ended_)) {  // a gap closed in parts
      close_gap(waiting_);
      if (!gap_ && waiting_) {
        const PlannedInstruction copy = *waiting_;
        waiting_.reset();
        place_copy(copy);
      }
      continue;
    }
    if (ended_) {
      if (!held_) return std::nullopt;
      ready_.push_back(*held_);
      held_.reset();
      continue;
    }
    auto piece = pull();
    if (!piece) {
      ended_ = true;  // a gap held is closed above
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
  return differing_bytes(at, from, size) <= effort_.least_score + size / 64;
}

std::uint64_t ApproximateMatcher::differing_bytes(std::uint64_t at, std::uint64_t from, std::uint64_t size) {
  forward_source_.resize(static_cast<std::size_t>(size));
  forward_target_.resize(static_cast<std::size_t>(size));
  read_exactly(source_, forward_source_.data(), forward_source_.size(), from);
  read_exactly(target_, forward_target_.data(), forward_target_.size(), at);
  std::uint64_t differ = 0;
  for (std::size_t i = 0; i < forward_source_.size(); ++i) differ += forward_source_[i] != forward_target_[i];
  return differ;
}

std::optional<PlannedInstruction> ApproximateMatcher::pull() {
  if (ahead_.empty()) return planned();
  const PlannedInstruction piece = ahead_.front();
  ahead_.pop_front();
  return piece;
}

std::optional<PlannedInstruction> ApproximateMatcher::planned() {
  if (planned_all_) return std::nullopt;
  auto piece = planner_.next();
  planned_all_ = !piece;
  return piece;
}

void ApproximateMatcher::diagonals_ahead(const PlannedInstruction& copy) {
  const std::uint64_t end = copy.target_offset + copy.head.size;
  while (ahead_.size() < kLookAhead && !planned_all_) {
    if (!ahead_.empty() && ahead_.back().target_offset - end > kLookReach) break;
    auto piece = planned();
    if (!piece) break;
    ahead_.push_back(*piece);
  }
  anchors_.clear();
  const std::uint64_t own = copy.head.source_offset - copy.target_offset;
  for (const PlannedInstruction& piece : ahead_) {
    if (piece.target_offset - end > kLookReach || anchors_.size() == kMostAnchors) break;
    const std::uint64_t diagonal = piece.head.source_offset - piece.target_offset;
    if (plain_copy(piece) && piece.head.size >= kAnchorBytes && piece.head.size > copy.head.size &&
        diagonal != own && std::find(anchors_.begin(), anchors_.end(), diagonal) == anchors_.end()) {
      anchors_.push_back(diagonal);
    }
  }
}

bool ApproximateMatcher::agrees_along(const PlannedInstruction& copy, std::uint64_t diagonal, bool& exact) {
  const std::uint64_t at = copy.target_offset;
  const std::uint64_t from = at + diagonal;
  const std::uint64_t size = copy.head.size;
  if (from > source_size_ || size > source_size_ - from) return false;
  const std::uint64_t differ = differing_bytes(at, from, size);
  exact = differ == 0;
  return differ <= effort_.least_score + size / 64;
}

void ApproximateMatcher::take_copy(PlannedInstruction copy) {
  if (stays_on_diagonal(copy)) {
    const std::uint64_t from = copy.target_offset + *diagonal_;
    if (copy.head.period != 0 || copy.head.source_offset != from) {
      copy.head = RecordHead{RecordKind::copy_with_differences, from, copy.head.size};
    }
  } else if (copy.head.size <= effort_.recheck) {
    // A short copy from elsewhere, after an edit that shifted the bytes
    // (a date a few bytes longer in every page of a project's documentation):
    // the comparison points the same bytes that follow at their first
    // occurrence in the source, far away, where the source along the next
    // long copy has them too. Taken along that copy's diagonal, it and the
    // copies after it join into one.
    diagonals_ahead(copy);
    for (const std::uint64_t diagonal : anchors_) {
      bool exact = false;
      if (agrees_along(copy, diagonal, exact)) {
        copy.head = RecordHead{exact ? RecordKind::copy : RecordKind::copy_with_differences,
                               copy.target_offset + diagonal, copy.head.size};
        break;
      }
    }
  }
  if (gap_) {
    close_gap(copy);
    if (gap_) {  // closed in parts: the copy comes after the rest
      waiting_ = copy;
      return;
    }
  }
  place_copy(copy);
}

void ApproximateMatcher::place_copy(const PlannedInstruction& copy) {
  emit(copy);
  diagonal_.reset();
  if (copy.head.period == 0) diagonal_ = copy.head.source_offset - copy.target_offset;
}

void ApproximateMatcher::emit(const PlannedInstruction& piece) {
  const std::uint64_t size = piece.head.size;
  const std::uint64_t from = piece.head.source_offset;
  if (piece.head.kind != RecordKind::copy_with_differences || size < kNearWindow || size > kNearMost) {
    return emit_whole(piece);
  }
  // The source from kNearShift bytes before the copy's to as many after.
  const std::uint64_t low = from - std::min(from, kNearShift);
  const std::uint64_t high = std::min(source_size_, from + size + kNearShift);
  split_source_.resize(static_cast<std::size_t>(high - low));
  split_target_.resize(static_cast<std::size_t>(size));
  read_exactly(source_, split_source_.data(), split_source_.size(), low);
  read_exactly(target_, split_target_.data(), split_target_.size(), piece.target_offset);
  const auto& src = split_source_;
  const auto& tgt = split_target_;
  const std::uint64_t base = from - low;  // where the copy's own diagonal reads src
  // Whether target byte i agrees with the source along the diagonal `shift`
  // bytes off the copy's own.
  const auto agrees = [&](std::uint64_t i, std::int64_t shift) {
    const std::uint64_t at = base + i + static_cast<std::uint64_t>(shift);
    return at < src.size() && src[at] == tgt[i];
  };
  // The copy's bytes [first, last) along the diagonal `shift` bytes off its own.
  const auto emit_part = [&](std::uint64_t first, std::uint64_t last, std::int64_t shift) {
    emit_whole(PlannedInstruction{RecordHead{RecordKind::copy_with_differences,
                                             from + first + static_cast<std::uint64_t>(shift), last - first},
                                  piece.target_offset + first});
  };
  std::uint64_t done = 0;  // the copy's bytes handed on
  std::uint64_t i = 0;
  while (i + kNearWindow <= size) {
    if (agrees(i, 0)) {
      ++i;
      continue;
    }
    // A byte that differs: is the window from it a stretch of another
    // diagonal a few bytes off (a cell pointer array after one was removed)?
    // Not where the copy's own diagonal agrees with most of it (a changed
    // address in code): no other would lead it by much.
    std::uint64_t own = 0;
    for (std::uint64_t k = i; k < i + kNearWindow; ++k) own += agrees(k, 0);
    if (2 * own > kNearWindow) {
      i += kNearSkip;
      continue;
    }
    std::int64_t best_shift = 0;
    std::uint64_t best_agree = 0;
    for (std::int64_t shift = -static_cast<std::int64_t>(kNearShift); shift <= static_cast<std::int64_t>(kNearShift);
         ++shift) {
      if (shift == 0 || static_cast<std::int64_t>(base + i) + shift < 0) continue;
      // Only a window that misses at most kNearMisses counts: looking on
      // past them would give nothing.
      std::uint64_t misses = 0;
      for (std::uint64_t k = i; k < i + kNearWindow && misses <= kNearMisses; ++k) misses += !agrees(k, shift);
      const std::uint64_t agree = misses <= kNearMisses ? kNearWindow - misses : 0;
      if (agree > best_agree) {
        best_agree = agree;
        best_shift = shift;
      }
    }
    if (best_agree == 0) {  // no diagonal near fits the window
      i += kNearSkip;
      continue;
    }
    // Along it for as long as it agrees better than the copy's own
    // diagonal: the end where its lead is greatest.
    std::int64_t lead = 0, best_lead = 0;
    std::uint64_t end = i;
    for (std::uint64_t k = i; k < size; ++k) {
      lead += static_cast<std::int64_t>(agrees(k, best_shift)) - static_cast<std::int64_t>(agrees(k, 0));
      if (lead > best_lead) {
        best_lead = lead;
        end = k + 1;
      } else if (best_lead - lead > static_cast<std::int64_t>(kNearWindow) || k + 1 - end >= kNearStall) {
        break;
      }
      if (best_lead < static_cast<std::int64_t>(kNearGain) && k + 1 - i >= kNearReach) break;
    }
    if (best_lead < static_cast<std::int64_t>(kNearGain)) {
      i += kNearSkip;
      continue;
    }
    if (i > done) emit_part(done, i, 0);
    emit_part(i, end, best_shift);
    done = i = end;
  }
  if (done < size) emit_part(done, size, 0);
}

void ApproximateMatcher::emit_whole(const PlannedInstruction& piece) {
  if (held_) {
    RecordHead& before = held_->head;
    const RecordHead& after = piece.head;
    const bool differences =
        before.kind == RecordKind::copy_with_differences || after.kind == RecordKind::copy_with_differences;
    const bool short_exact = (before.kind == RecordKind::copy_with_differences || before.size <= effort_.join) &&
                             (after.kind == RecordKind::copy_with_differences || after.size <= effort_.join);
    const bool contiguous =
        plain_copy(*held_) && plain_copy(piece) && before.source_offset + before.size == after.source_offset;
    if (contiguous && (!differences || short_exact)) {
      if (differences) before.kind = RecordKind::copy_with_differences;
      before.size += after.size;
      return;
    }
    ready_.push_back(*held_);
  }
  held_ = piece;
}

void ApproximateMatcher::grow_into_gap(const std::optional<PlannedInstruction>& after) {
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
    if (forward_limit - agree <= kFewChanges || 2 * agree >= forward_limit ||
        (length <= kShortGap && kShortGapAgrees * agree >= length)) {
      return differences(forward_from, length, at);
    }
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

void ApproximateMatcher::close_gap(const std::optional<PlannedInstruction>& after) {
  if (seeds_ == nullptr || gap_->head.size < kSeedLength + effort_.seed_least) return grow_into_gap(after);
  const std::uint64_t end = gap_->target_offset + gap_->head.size;
  std::uint64_t at = gap_->target_offset;
  find_seeds(at, gap_->head.size);
  gap_.reset();
  for (const PlannedInstruction& seed : found_) {
    if (seed.target_offset > at) {
      gap_ = PlannedInstruction{RecordHead{RecordKind::new_data, 0, seed.target_offset - at}, at};
      grow_into_gap(seed);
    }
    emit(seed);
    diagonal_ = seed.head.source_offset - seed.target_offset;
    at = seed.target_offset + seed.head.size;
  }
  if (end > at) {
    gap_ = PlannedInstruction{RecordHead{RecordKind::new_data, 0, end - at}, at};
    if (found_.size() == kMostSeedsInAGap) return;  // the rest on the next call
    grow_into_gap(after);
  }
}

void ApproximateMatcher::find_seeds(std::uint64_t at, std::uint64_t size) {
  found_.clear();
  const std::uint64_t end = at + size;
  std::optional<std::uint64_t> along = diagonal_;  // the diagonal the bytes follow so far
  std::uint64_t cursor = at;                       // where the last seed ends
  // The number of bytes from target `from` on, up to `to`, that agree with
  // the source along `diagonal`: those outside the source do not. `bytes`
  // holds the target's bytes from `from` on.
  const auto agreeing = [&](std::uint64_t diagonal, std::uint64_t from, std::uint64_t to, const std::uint8_t* bytes) {
    const std::uint64_t source_from = from + diagonal;
    if (source_from >= source_size_) return std::uint64_t{0};
    const std::uint64_t length = std::min(to - from, source_size_ - source_from);
    diagonal_source_.resize(static_cast<std::size_t>(length));
    read_exactly(source_, diagonal_source_.data(), diagonal_source_.size(), source_from);
    std::uint64_t agree = 0;
    for (std::size_t i = 0; i < diagonal_source_.size(); ++i) agree += diagonal_source_[i] == bytes[i];
    return agree;
  };
  // The window weighed last, kSkipBytes at a time: how many bytes of each
  // of its stretches agree along `weighed_along`, from target `weighed_at`
  // on. The window after one whose bytes were skipped shares all of its
  // stretches but the last, and only that one is read and compared.
  static_assert(kSeedWindow % kSkipBytes == 0);
  std::array<std::uint64_t, kSeedWindow / kSkipBytes> stretches{};
  std::optional<std::uint64_t> weighed_at;
  std::uint64_t weighed_along = 0;
  // Into `counts`, from target `from` on, the agreeing bytes of each of
  // `count` stretches along `diagonal`, read at once; `bytes` as above.
  const auto agreeing_stretches = [&](std::uint64_t diagonal, std::uint64_t from, std::size_t count,
                                      const std::uint8_t* bytes, std::uint64_t* counts) {
    std::fill(counts, counts + count, 0);
    const std::uint64_t source_from = from + diagonal;
    if (source_from >= source_size_) return;
    const std::uint64_t length = std::min<std::uint64_t>(count * kSkipBytes, source_size_ - source_from);
    diagonal_source_.resize(static_cast<std::size_t>(length));
    read_exactly(source_, diagonal_source_.data(), diagonal_source_.size(), source_from);
    for (std::size_t k = 0; k * kSkipBytes < diagonal_source_.size(); ++k) {
      const std::size_t stop = std::min<std::size_t>(diagonal_source_.size(), (k + 1) * kSkipBytes);
      std::uint64_t agree = 0;
      for (std::size_t i = k * kSkipBytes; i < stop; ++i) agree += diagonal_source_[i] == bytes[i];
      counts[k] = agree;
    }
  };
  for (std::uint64_t piece_at = at; piece_at + kSeedLength <= end;) {
    check_cancelled(cancel_);
    // A gap that gave no seed for so long is unrelated bytes: the rest of
    // it is left to the growths and to the new bytes' compression.
    if (piece_at - cursor >= effort_.seed_dry) break;
    // Each piece holds a window past its last position looked up, and the
    // window before its first that a seed's bytes may reach back into (not
    // back to the last seed: a stretch without one read again and again).
    const std::uint64_t piece_begin = std::max(cursor, piece_at - std::min(piece_at, kSeedWindow));
    const std::uint64_t piece_end = std::min(end, piece_at + kSeedPiece + kSeedWindow);
    const std::uint64_t look_end = std::min({piece_end, piece_at + kSeedPiece, cursor + effort_.seed_dry});
    seed_target_.resize(static_cast<std::size_t>(piece_end - piece_begin));
    read_exactly(target_, seed_target_.data(), seed_target_.size(), piece_begin);
    // The piece's byte at target `offset`.
    const auto target_at = [&](std::uint64_t offset) { return seed_target_.data() + (offset - piece_begin); };
    std::uint64_t p = piece_at;
    std::uint64_t weighed_to = p;  // the bytes before it are weighed against the diagonal
    while (p < look_end && p + kSeedLength <= piece_end) {
      // Where the bytes agree with the diagonal they follow so nearly that
      // no seed could pass the margin, none is looked up: on a 62 MB
      // library that skips most of the 37 MB of gaps (copies with
      // differences), whose look-ups were 0.4 s of cache misses.
      if (along && p >= weighed_to && p + kSeedWindow <= piece_end) {
        constexpr std::size_t kLast = kSeedWindow / kSkipBytes - 1;
        if (weighed_at && *weighed_at + kSkipBytes == p && weighed_along == *along) {
          std::copy(stretches.begin() + 1, stretches.end(), stretches.begin());
          const std::uint64_t from = p + kLast * kSkipBytes;
          agreeing_stretches(*along, from, 1, target_at(from), &stretches[kLast]);
        } else {
          agreeing_stretches(*along, p, stretches.size(), target_at(p), stretches.data());
        }
        weighed_at = p;
        weighed_along = *along;
        if (std::accumulate(stretches.begin(), stretches.end(), std::uint64_t{0}) + effort_.seed_margin >=
            kSeedWindow) {
          p += kSkipBytes;
          continue;
        }
        weighed_to = p + kSkipBytes;
      }
      const std::uint64_t hash = seed_hash(target_at(p));
      if (p + kPrefetchAhead + kSeedLength <= piece_end) seeds_->prefetch(seed_hash(target_at(p + kPrefetchAhead)));
      const auto found = seeds_->candidate(hash);
      if (!found || *found + kSeedLength > source_size_) {
        ++p;
        continue;
      }
      const std::uint64_t from = *found;
      const std::uint64_t diagonal = from - p;
      // Bytes that go on along the diagonal (or agree with it here) need
      // no seed: read from the source along it, through the writer's cache.
      if (along && (diagonal == *along || agreeing(*along, p, p + kSeedLength, target_at(p)) == kSeedLength)) {
        p += kSeedLength;
        continue;
      }
      // The source along the seed's diagonal, a window each way.
      const std::uint64_t back = std::min({from, p - std::max(cursor, piece_begin), kSeedWindow});
      const std::uint64_t ahead = std::min({source_size_ - from, piece_end - p, kSeedWindow});
      seed_source_.resize(static_cast<std::size_t>(back + ahead));
      seeds_->read(seed_source_.data(), seed_source_.size(), from - back);
      // The source's byte along the diagonal at target `offset`.
      const auto source_at = [&](std::uint64_t offset) { return seed_source_.data() + (offset + back - p); };
      if (!std::equal(target_at(p), target_at(p) + kSeedLength, source_at(p))) {
        ++p;
        continue;
      }
      std::uint64_t first = p, last = p + kSeedLength;
      while (first > p - back && *source_at(first - 1) == *target_at(first - 1)) --first;
      while (last < p + ahead && *source_at(last) == *target_at(last)) ++last;
      if (last - first < effort_.seed_least) {
        ++p;
        continue;
      }
      // A seed that the bytes ahead agree with no better than with the
      // diagonal they follow would only cost an instruction; one they
      // agree with less than nearly all through is a match by chance (a
      // row's fields, a run of padding) whose growth costs more than the
      // new bytes it takes.
      const std::uint64_t window_end = std::min(p + ahead, first + kSeedWindow);
      // The source's bytes along the seed's diagonal are in hand. Read
      // again through the writer's cache, they cost a random page each and
      // pushed out the pages the growths read next: on a 32 MB SQLite pair
      // that cache passed 32,600 reads (249 MB) on to the file, 7,600
      // (102 MB) without them.
      std::uint64_t agree = 0;
      for (std::uint64_t q = first; q < window_end; ++q) agree += *source_at(q) == *target_at(q);
      if (agree * 100 < kSeedAgrees * (window_end - first) ||
          (along && agreeing(*along, first, window_end, target_at(first)) + effort_.seed_margin > agree)) {
        p = last;
        continue;
      }
      found_.push_back(PlannedInstruction{RecordHead{RecordKind::copy, first + diagonal, last - first}, first});
      if (found_.size() == kMostSeedsInAGap) return;
      along = diagonal;
      cursor = p = last;
    }
    piece_at = p;
  }
}

}  // namespace varnick::delta
