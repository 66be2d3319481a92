// The last stage: widens interior match records into their new-data
// neighbours by the bytes that still agree with the source.
#pragma once

#include <cstdint>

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
// Cost: per match visited, at most two reads of block_size bytes per input.
void refine_boundaries(DiffResult& result, Input& source, Input& target, std::uint32_t block_size,
                       const DiffOptions& options = {});

}  // namespace varnick
