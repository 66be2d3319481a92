// The last stage: widens interior match records into their new-data
// neighbours by the bytes that still agree with the source.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "varnick/engine.hpp"

namespace varnick {

// Moves each boundary between a match record that has records on both sides
// and a neighbouring new-data record into the new-data record, by the number
// of bytes next to the boundary that equal the source's bytes next to the
// matched range, provided a differing byte lies within block_size bytes (so
// at most block_size - 1 bytes move, and the new-data record keeps at least
// one byte). Only the records' offsets and sizes change; the flags stay.
// Does nothing, and reads nothing, for fewer than three records; an input
// that is not open leaves everything as it was. A read that comes up short
// never moves a boundary past bytes it did not compare. Throws std::bad_alloc
// when the two buffers of block_size bytes cannot be had, Failure when the
// cancel flag is raised; each record is then as it was or fully refined.
// Cost: per match visited, at most two reads of block_size bytes per input,
// served from windows of 64 to 256 KiB when the block is short.
void refine_boundaries(DiffResult& result, Input& source, Input& target, std::uint32_t block_size,
                       const DiffOptions& options = {});

// The same pass, made while the scan appends records: after each round the
// positions whose neighbours the scan will no longer change are refined, and
// the records that are then final go to options.records, when given, and
// leave the result. The records are those of refine_boundaries after the
// whole scan. A null `source` refines nothing (a comparison from a
// signature) and hands records on all the same.
class BoundaryRefiner {
 public:
  BoundaryRefiner(Input* source, Input& target, std::uint32_t block_size, const DiffOptions& options);
  ~BoundaryRefiner();
  BoundaryRefiner(const BoundaryRefiner&) = delete;
  BoundaryRefiner& operator=(const BoundaryRefiner&) = delete;

  // After the scan appended to result.infos, whose last record it may
  // still merge into.
  void advance(DiffResult& result);
  // After the scan's last record.
  void finish(DiffResult& result);

  // The time spent widening boundaries so far.
  double seconds() const noexcept { return seconds_; }

  struct Windows;

 private:
  // Refines the positions up to, not including, `end` (numbered over all
  // the records of the comparison, those handed on included).
  void refine_before(DiffResult& result, std::uint64_t end);
  // Hands on the records numbered below `end`.
  void hand_on(DiffResult& result, std::uint64_t end);

  Input* source_;
  Input& target_;
  std::uint32_t block_size_;
  const DiffOptions& options_;
  std::vector<std::uint8_t> source_bytes_, target_bytes_;
  std::unique_ptr<Windows> windows_;  // made with the first refinement
  std::uint64_t handed_on_ = 0;     // records handed on: result.infos[0] is record number handed_on_
  std::uint64_t next_position_ = 1;  // the next record to refine as a match between two others
  double seconds_ = 0;
};

}  // namespace varnick
