// Between the comparison and the file: the engine's records become as few
// instructions as describe the same target. Copies that continue each other
// in the source become one copy; copies of the same range in a row become
// one repeated copy (the last of them may take less of the range, and a
// copy from elsewhere whose bytes are the range's joins it too); a short copy
// whose bytes are those that follow the copy before it in the source joins
// that copy; and a copy widens into the new bytes beside it, both ways, for
// as long as the source's bytes agree with the target's, however far that is
// (unbounded widening, below).
// Identical files come out as one instruction.
//
// The planner walks the records once, lazily, holding at most two
// instructions back; it reads the inputs only where a copy meets new bytes,
// where a copy may continue a repeated one, or where a short copy may join
// the one before it. Without the source's bytes (a null source: a delta
// made from a signature) it reads neither input: copies join and repeat by
// their offsets alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "varnick/format/delta_format.hpp"
#include "cached_input.hpp"
#include "input_reading.hpp"
#include "varnick/engine.hpp"

namespace varnick::delta {

struct PlannedInstruction {
  RecordHead head;
  std::uint64_t target_offset = 0;  // where its bytes start in the target
  friend bool operator==(const PlannedInstruction&, const PlannedInstruction&) = default;
};

class DeltaPlanner {
 public:
  // `records` tile the target; both inputs must hold the bytes compared,
  // the source `source_size` of them. All must outlive the planner. With a
  // null `source` neither input is read.
  DeltaPlanner(const std::vector<DiffInfo>& records, Input* source, std::uint64_t source_size, Input& target,
               const std::atomic<bool>* cancel = nullptr);

  // The next instruction in target order; nothing after the last. Throws
  // EngineError or FileProblem when an input cannot be read as compared,
  // Cancelled when interrupted.
  std::optional<PlannedInstruction> next();

 private:
  void take(PlannedInstruction piece);
  void hand_on(std::optional<PlannedInstruction>& piece);
  // Unbounded widening: the plain copy `copy` takes the start of the new
  // bytes `gap` after it, or the end of those before it, for as long as the
  // source's bytes agree with the target's, however far that is. (The
  // comparison's records, which callers of the engine see, are widened by
  // at most a block; a delta has no such reason to stop.)
  void widen_forward(PlannedInstruction& copy, PlannedInstruction& gap);
  void widen_backward(PlannedInstruction& copy, PlannedInstruction& gap);
  // Whether `copy`'s bytes are those that the repeated copy `cycle` would
  // give next.
  bool continues_cycle(const RecordHead& cycle, const RecordHead& copy);
  // Whether the source's bytes right after the plain copy `before` are
  // those the copy `after` gives (its size at most kShortCopy): then
  // `before` can take it over. Reads the source after `before` and the
  // target under `after`, both through cached pages, so that a run of such
  // copies costs a read per page, not per copy.
  bool extends_over(const RecordHead& before, const PlannedInstruction& after);
  // How many bytes agree from source `from` and `other` at `at` onwards, at
  // most `limit`; and backwards from the source and the target, ending
  // before `source_end` and `target_end`.
  std::uint64_t agree_forward(std::uint64_t from, Input& other, std::uint64_t at, std::uint64_t limit);
  std::uint64_t agree_backward(std::uint64_t source_end, std::uint64_t target_end, std::uint64_t limit);

  const std::vector<DiffInfo>& records_;
  Input* source_;  // null: no source bytes at hand
  std::uint64_t source_size_;
  Input& target_;
  const std::atomic<bool>* cancel_;
  std::size_t next_record_ = 0;
  bool ended_ = false;
  std::optional<PlannedInstruction> copy_;  // the last copy, still growing
  std::optional<PlannedInstruction> gap_;   // new bytes after it, still shrinking
  std::deque<PlannedInstruction> ready_;
  std::vector<std::uint8_t> source_bytes_, target_bytes_;
  // The source's pages, for the bytes after the copies, where there is a
  // source: a cache of their own, over the writer's. (Two InputWindows, one of them over the bytes copied, read
  // 128 KiB again for nearly every copy taken over: 15 GB for a 64 MB pair
  // of source tarballs.)
  std::optional<CachedInput> windows_;
};

}  // namespace varnick::delta
