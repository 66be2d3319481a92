// After the planner, for version 3: copies grown through the bytes that
// mostly agree with the source beside them, as copies with differences.
// A rebuilt library or a version bump leaves long stretches that match the
// source approximately (the same code with shifted addresses, the same text
// with a changed version every few KiB); sent as the target's bytes minus
// the source's, they are mostly zeros and compress to almost nothing.
//
// The copies are followed along their diagonal (source offset minus target
// offset): a copy of up to `recheck` bytes from elsewhere whose bytes are,
// all but a few, the source's along the diagonal of the copy before it
// goes on along that diagonal, with differences; one that does not, but
// whose bytes are nearly the source's along one of the next few long
// copies planned shortly after it (boilerplate found at its first
// occurrence, after an edit that shifted the bytes), is taken along that
// copy's diagonal, and the copies that then continue each other join.
// Then each gap of new bytes
// between two copies is looked at once:
// - a gap that takes the place of as many source bytes (the copy after it
//   goes on where the copy before it would, had the gap been copied too)
//   becomes a copy with differences whole when it is short or enough of it
//   agrees;
// - otherwise the copy before it is grown forwards, and the copy after it
//   backwards, each to the prefix that scores best, a byte that agrees
//   counting +1 and one that differs -1 (the best prefix thus has at least
//   half of its bytes agree); where the two overlap, the split keeps the
//   most agreeing bytes;
// - a short exact copy between copies with differences that it continues
//   joins them, one instruction in place of three;
// - a copy with differences is split where a stretch of it agrees far
//   better along a diagonal a few bytes off its own (cell pointers moved
//   two bytes on), which it is then copied along.
// Before that, a gap of more than a few bytes is looked up, position by
// position, in a sampled index of the source (fine_seeds.hpp): an exact
// match of 16 bytes or more whose diagonal the bytes after it agree with
// nearly all through, and clearly better than with the diagonal they
// followed, is a seed: it splits the gap, the copy before it grows into
// the piece before and it into the piece after, as copies do. The seeds
// are what makes a rebuilt library's code copies with differences of the
// right source: the same functions moved by a few bytes, or by megabytes.
// Reads the gap's bytes and the source's beside it, at most twice the scan
// limit per gap, and a rechecked copy's bytes twice; with seeds, the gap's
// bytes once more and a few hundred bytes of source per candidate; holds a
// few instructions back, and up to 16 planned ahead.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "delta_planner.hpp"
#include "input_reading.hpp"

namespace varnick::delta {

// How hard the matcher tries, chosen by the level (delta_writer.cpp).
struct ApproximateEffort {
  // How far into a gap a copy is grown, each way.
  std::uint64_t scan = 1 << 20;
  // A growth stops after this many bytes that did not better its score.
  std::uint64_t give_up = 4 << 10;
  // The least score a growth needs: an instruction costs a few bytes.
  std::uint64_t least_score = 8;
  // Exact copies up to this long join the copies with differences beside
  // them: their zeros cost zstd less than an instruction's bytes.
  std::uint64_t join = 4 << 10;
  // Copies up to this long that do not go on from the copy before them are
  // checked against the source along its diagonal: the comparison points a
  // block of zeros, or a tar header's fields, at their first occurrence in
  // the source, where the source beside the copy before has them too, with
  // a byte or two changed.
  std::uint64_t recheck = 64 << 10;
  // Every how many source positions the seed index holds (0: no seeds).
  std::uint64_t seed_step = 0;
  // The least length of a seed, grown exactly both ways.
  std::uint64_t seed_least = 16;
  // How many more bytes of the 256 after a seed must agree along its
  // diagonal than along the one before it: an instruction costs a few
  // bytes, and a difference that is not zero about one. At 32 the seeds
  // made a package's data tar 20% larger at level 19; 96 lost the whole
  // gain of a native extension (16%).
  std::uint64_t seed_margin = 64;
  // Seeds are looked for until this many bytes of a gap have given none:
  // every byte of a gap is looked up, some 20 ns each, and a 128 MiB
  // target unrelated to its source took 4.1 s against 1.1 s without seeds.
  std::uint64_t seed_dry = 1 << 20;
};

class SeedIndex;

class ApproximateMatcher {
 public:
  // Takes `planner`'s instructions, which tile the target; the inputs must
  // hold the bytes compared, the source `source_size` of them. All must
  // outlive the matcher.
  ApproximateMatcher(DeltaPlanner& planner, Input& source, std::uint64_t source_size, Input& target,
                     const ApproximateEffort& effort, const std::atomic<bool>* cancel = nullptr,
                     const SeedIndex* seeds = nullptr);

  // The next instruction in target order; nothing after the last. Throws
  // as DeltaPlanner::next() does.
  std::optional<PlannedInstruction> next();

 private:
  // Whether `copy`'s bytes are (nearly) those of the source along the
  // diagonal of the copy before it: then it goes on along it.
  bool stays_on_diagonal(const PlannedInstruction& copy);
  // How many of the target's `size` bytes at `at` differ from the source's
  // at `from`, which the caller has checked lie within the source.
  std::uint64_t differing_bytes(std::uint64_t at, std::uint64_t from, std::uint64_t size);
  // The planner's next piece, the ones looked ahead at first.
  std::optional<PlannedInstruction> pull();
  // The planner's next piece itself; nothing once it gave its last.
  std::optional<PlannedInstruction> planned();
  // Into anchors_: the diagonals of the first few long copies planned
  // shortly after `copy`, other than its own, looked ahead for.
  void diagonals_ahead(const PlannedInstruction& copy);
  // Whether `copy`'s bytes are, all but a few, the source's along
  // `diagonal`; `exact` when all are.
  bool agrees_along(const PlannedInstruction& copy, std::uint64_t diagonal, bool& exact);
  void take_copy(PlannedInstruction copy);
  // Hands `copy` on, after the gap before it, and follows its diagonal.
  void place_copy(const PlannedInstruction& copy);
  // The gap held, after the diagonal (if any) and before `after` (if any);
  // a gap that gives kMostSeedsInAGap seeds is closed as far as the last
  // of them, the rest left in gap_ for the next call.
  void close_gap(const std::optional<PlannedInstruction>& after);
  // Hands `piece` on; a copy with differences is first split where a
  // stretch of it agrees far better along a diagonal a few bytes off its own.
  void emit(const PlannedInstruction& piece);
  void emit_whole(const PlannedInstruction& piece);
  // The gap held, split at the seeds found in it, each piece grown into.
  void grow_into_gap(const std::optional<PlannedInstruction>& after);
  // Into found_: exact copies of kSeedLength bytes or more in the gap of
  // `size` bytes at target `at`, each on a diagonal its bytes agree with
  // better than with the one before it; at most kMostSeedsInAGap, the
  // first ones.
  void find_seeds(std::uint64_t at, std::uint64_t size);

  DeltaPlanner& planner_;
  Input& source_;
  std::uint64_t source_size_;
  Input& target_;
  ApproximateEffort effort_;
  const std::atomic<bool>* cancel_;
  const SeedIndex* seeds_;  // null: no seeds
  bool ended_ = false;
  bool planned_all_ = false;  // the planner gave its last piece
  std::deque<PlannedInstruction> ahead_;  // planned, looked ahead at
  // Source offset minus target offset of the last plain copy handed on:
  // where the source goes on (modulo 2^64).
  std::optional<std::uint64_t> diagonal_;
  std::optional<PlannedInstruction> gap_;  // new bytes after it
  // The copy after a gap closed in parts, handed on once the gap is closed.
  std::optional<PlannedInstruction> waiting_;
  std::optional<PlannedInstruction> held_;  // handed on, but may join the next
  std::deque<PlannedInstruction> ready_;
  std::vector<std::uint8_t> forward_source_, forward_target_, backward_source_, backward_target_;
  std::vector<std::uint8_t> split_source_, split_target_;
  std::vector<std::uint8_t> seed_source_, seed_target_, diagonal_source_;
  std::vector<PlannedInstruction> found_;
  std::vector<std::uint64_t> anchors_;
};

}  // namespace varnick::delta
