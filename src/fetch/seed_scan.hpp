// The signature in memory and the seeds scanned against it: each seed is the
// target of one comparison whose source is the signature, on all cores, and
// its match records mark the blocks of the new file it holds.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "range_plan.hpp"
#include "varnick/format/sha256.hpp"
#include "signature_format.hpp"
#include "varnick/engine.hpp"

namespace varnick::fetch {

struct LoadedSignature {
  std::vector<std::uint8_t> bytes;  // the whole file
  std::string name;                 // its URL or path, for messages
  signature::SignatureHeader header;
  delta::Sha256Digest source_sha256{};
};

// Checks `bytes` as a whole signature file: header, blocks and trailer.
// Throws signature::SignatureFormatError.
LoadedSignature parse_signature(std::vector<std::uint8_t> bytes, std::string name);

// Scans `seed` (open) for the blocks `signature` describes and records them
// in `map` as seed number `seed_number`. Throws delta::EngineError, or
// delta::Cancelled for a raised options.cancel.
void scan_seed(const LoadedSignature& signature, Input& seed, std::uint32_t seed_number, BlockMap& map,
               const DiffOptions& options);

}  // namespace varnick::fetch
