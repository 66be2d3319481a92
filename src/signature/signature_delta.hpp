// A delta made from a target and the source's signature alone: the same scan
// and the same delta format as from two files. What needs the source's bytes
// is left out: the widening of matches into new bytes, and the planner's
// growing of copies.
#pragma once

#include "varnick/making/delta_writer.hpp"
#include "signature_reader.hpp"

namespace varnick::signature {

// Compares `target`, which must be open, with the source `signature`
// describes, computing the target's SHA-256 on the way, and reads the
// signature to its end. The plan's header carries the source's size and
// SHA-256 from the signature. Throws SignatureFormatError (or what stopped
// the signature's stream), delta::EngineError, delta::Cancelled, and
// delta::FileProblem when the target's bytes did not add up to its size.
delta::DeltaPlan plan_delta(SignatureReader& signature, Input& target, const DiffOptions& options = {});

// Writes the delta of `plan` to `out`, reading the new data from `target`;
// the source is not read.
// `threads` compress it, as delta::WriteOptions::threads.
void write_delta(const delta::DeltaPlan& plan, Input& target, delta::ByteSink& out, int level,
                 const std::atomic<bool>* cancel = nullptr, unsigned threads = 0);

}  // namespace varnick::signature
