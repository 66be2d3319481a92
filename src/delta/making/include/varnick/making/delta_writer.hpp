// Making a delta from two inputs: one comparison that reads each input once,
// hashing the bytes as the engine reads them, then the delta's bytes, with
// the target read again only for the new data the delta carries.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "varnick/format/byte_stream.hpp"
#include "varnick/format/delta_format.hpp"
#include "varnick/engine.hpp"
#include "varnick/format/sha256.hpp"
#include "varnick/format/zstd_codec.hpp"

namespace varnick::delta {

// A comparison ready to be written: the records and the header that goes
// with them (sizes and digests of the bytes compared).
struct DeltaPlan {
  DeltaHeader header;
  DiffResult result;
  DiffStats stats;
};

// Compares `target` with `source`, both of which must be open, computing
// their SHA-256 on the way. Throws EngineError with the engine's error
// (or a source's failed read), Cancelled when options.cancel was raised, and
// FileProblem when an input's bytes did not add up to its size (it changed
// while it was read).
DeltaPlan plan_delta(Input& source, Input& target, std::int32_t block_size, const DiffOptions& options = {});

// Inputs whose bytes are all in memory, and cannot change while a delta of
// them is made, under the names that messages give them.
struct HeldBytes {
  std::span<const std::uint8_t> bytes;
  std::string name;
};

// As plan_delta, for inputs held in memory: their SHA-256 are computed
// beside the comparison, which reads them in parallel.
DeltaPlan plan_delta(const HeldBytes& source, const HeldBytes& target, std::int32_t block_size,
                     const DiffOptions& options = {});

// The sizes and SHA-256 of inputs held in memory, which the comparison of
// them need not compute.
struct HeldDigests {
  std::uint64_t source_size, target_size;
  Sha256Digest source_sha256, target_sha256;
};

// As plan_delta, for open inputs whose bytes cannot change while the delta
// is made (held in memory, or on their way there): `digests`, called once
// the comparison is done, gives the sizes and SHA-256 of the bytes read.
DeltaPlan plan_delta(Input& source, Input& target, std::int32_t block_size, const DiffOptions& options,
                     const std::function<HeldDigests()>& digests);

// The plan of a comparison whose target was read through `hashed_target`:
// the block length, the target's size and SHA-256, the records, checked to
// tile exactly the bytes hashed; the source's fields are the caller's to
// fill. Throws as plan_delta does.
class HashingInput;
DeltaPlan plan_from_comparison(DiffOutcome outcome, HashingInput& hashed_target);

struct WriteOptions {
  // Version 3, the default, goes through the planner (delta_planner.hpp),
  // then grows copies into copies with differences (approximate_matches.hpp)
  // and compresses; version 2 does all but the growing; version 1 writes the
  // comparison's records as they are. Without the source's bytes (a null
  // source) version 3 is written as version 2.
  std::uint64_t version = kFormatVersion3;
  int level = kDefaultLevel;  // zstd's, kMinLevel to kMaxLevel
  // Threads that compress the batches, zstd's included: 0 for one per CPU
  // the process may run on. The delta's bytes are the same for any number.
  unsigned threads = 0;
};

// Writes the delta of `plan` to `out`, reading the new data from `target`
// and, where copies grow, from `source`; both must hold the bytes they held
// when compared. `source` is null where its bytes are not at hand (a delta
// made from the source's signature: its records, size and SHA-256): copies
// are then joined by their offsets alone and never grown into new bytes,
// and nothing in the file depends on the source's bytes. Version 1 never
// reads the source. Holds a batch at a time (a few MiB), never the whole
// delta. Throws FileProblem (a failed or short read: an input
// changed), Cancelled, or what `out` throws.
void write_delta(const DeltaPlan& plan, Input* source, Input& target, ByteSink& out, const WriteOptions& options = {},
                 const std::atomic<bool>* cancel = nullptr);

}  // namespace varnick::delta
