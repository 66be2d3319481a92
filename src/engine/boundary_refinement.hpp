// The last stage: widens interior match records into their new-data
// neighbours by the bytes that still agree with the source.
#pragma once

#include <cstdint>
#include <string>

#include "diff_types.hpp"

namespace varnick {

// Moves each boundary between a match record that has records on both sides
// and a neighbouring new-data record into the new-data record, by the number
// of bytes next to the boundary that equal the source's bytes next to the
// matched range, provided a differing byte lies within block_size bytes (so
// at most block_size - 1 bytes move, and the new-data record keeps at least
// one byte). Only the records' offsets and sizes change; the flags and
// error_message stay. Does nothing, and opens no file, for fewer than three
// records; a file that cannot be opened leaves everything as it was. A read
// that comes up short never moves a boundary past bytes it did not compare.
// Throws std::length_error for a negative block_size, std::bad_alloc when the
// two buffers of block_size bytes cannot be had; nothing once they exist.
// Cost: per match visited, at most two reads of block_size bytes per file.
void refine_boundaries(DiffResult& result, const std::string& source_path,
                       const std::string& target_path, std::int32_t block_size);

}  // namespace varnick
