// Making a signature file: the source read once, its blocks signed by the
// engine and its SHA-256 computed from the same bytes, the file written in
// one pass to any byte sink (a temporary file, standard output).
#pragma once

#include <cstdint>

#include "varnick/format/byte_stream.hpp"
#include "signature_format.hpp"
#include "varnick/signature.hpp"

namespace varnick::signature {

struct SignatureSummary {
  SignatureHeader header;
  std::uint64_t blocks = 0;
  Sha256Digest source_sha256{};
};

// Writes the signature of `source`, which must be open, at `block_size` (0
// chooses from the source's size) to `out`, in format `version`: 1, whole
// digests, for deltas made from it; 2 (kFetchFormatVersion), digests cut to
// fetch_digest_bytes, for fetching. Holds a round's blocks at a time; only a
// source whose size is not known up front (a /proc file) has its whole
// signature held until the end, since the header gives the size.
// Throws delta::EngineError with the engine's error, delta::Cancelled,
// delta::FileProblem when the source's bytes did not add up to its size (it
// changed while it was read), or what `out` throws.
SignatureSummary write_signature(Input& source, std::int32_t block_size, ByteSink& out, const DiffOptions& options = {},
                                 std::uint32_t version = kFormatVersion);

}  // namespace varnick::signature
