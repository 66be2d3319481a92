// Rebuilding a target from its source and a delta, checked at both ends: the
// source must have the size and SHA-256 the delta was made from, and the
// rebuilt bytes must have the target's.
#pragma once

#include <atomic>

#include "varnick/format/byte_stream.hpp"
#include "varnick/format/delta_reader.hpp"
#include "varnick/engine.hpp"

namespace varnick::delta {

// Reads `source` front to back and refuses it (FileProblem "wrong source")
// unless its size and SHA-256 are those in `header`. Throws EngineError
// when it cannot be read, Cancelled when interrupted.
void check_source(Input& source, const DeltaHeader& header, const std::atomic<bool>* cancel = nullptr);

// Writes the target's bytes to `out` record by record as `delta` delivers
// them, copies read from `source`, which check_source() has accepted. Throws
// as DeltaReader does, EngineError when the source cannot be read, and
// FileProblem when the rebuilt bytes do not have the recorded SHA-256 (the
// source or the delta changed meanwhile). `out` is flushed at the end;
// whatever it received is to be thrown away after an exception.
void rebuild_target(Input& source, DeltaReader& delta, ByteSink& out, const std::atomic<bool>* cancel = nullptr);

}  // namespace varnick::delta
