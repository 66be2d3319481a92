// The signature in memory and the seeds scanned against it: each seed is the
// target of one comparison whose source is the signature, on all cores, and
// its match records mark the blocks of the new file it holds.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "output_assembly.hpp"
#include "range_plan.hpp"
#include "varnick/format/sha256.hpp"
#include "signature_format.hpp"
#include "varnick/engine.hpp"
#include "varnick/signature.hpp"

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

class OrderedPlanner;
// Scans `seed` (open) for the blocks `signature` describes and records them
// in `map` as seed number `seed_number`, telling `planner`, when given,
// after each batch of records. Throws delta::EngineError, or
// delta::Cancelled for a raised options.cancel.
void scan_seed(const LoadedSignature& signature, Input& seed, std::uint32_t seed_number, BlockMap& map,
               const DiffOptions& options, OrderedPlanner* planner = nullptr);

// Plans the output in the file's order while the scans go on, for
// OutputAssembly::assemble to copy and hash behind them: a scan gives its
// records in the seed's order, which for an old version of the file is
// about the new one's, so that the hash of the file, the one part that runs
// on one core, starts at once instead of after the scans (on 1 GiB with 100
// scattered edits: the scan 0.30 s, the hash 0.69 s). It plans the blocks
// found up to the first block not found, and goes on past a run of those
// only where it can tell an edit: once guesses are allowed, a run of at
// most 256 KiB between two blocks found in the same seed about as far apart
// there as here (an insertion, deletion or change of that many bytes) is
// reserved in the map and planned as a download, which it hands to
// `download_now` at once. A run that the rest of the scan would have found
// elsewhere is downloaded all the same: at most 1/64 of the file, and never
// a run that holds a zero block, which any hole of a seed may hold, or a
// block that the file holds more than once, which the map's repeats may
// give (on the benchmark's low-entropy 64 MiB, 18 KB more was downloaded
// before this).
class OrderedPlanner {
 public:
  OrderedPlanner(const LoadedSignature& signature, BlockMap& map, OutputAssembly& out,
                 std::function<void(const ByteRange&)> download_now);

  // Allows the downloads of edits: while the last seed is scanned, when no
  // other seed can hold what this one lacks.
  void allow_guesses(bool allow) noexcept { guess_ = allow && zero_block_.has_value(); }
  // Plans what the map now tells, and closes the group being planned.
  // Throws std::bad_alloc only.
  void advance();

  // The blocks planned in `out`, from the first: every one found or reserved.
  std::uint64_t planned_blocks() const noexcept { return planned_; }
  // The bytes planned as downloads.
  std::uint64_t guessed_bytes() const noexcept { return guessed_; }

 private:
  std::uint64_t block_end(std::uint64_t block) const noexcept;
  bool guessable(std::uint64_t first, std::uint64_t end);
  std::uint64_t record_key(std::uint64_t block) const noexcept;

  const LoadedSignature& signature_;
  BlockMap& map_;
  OutputAssembly& out_;
  std::function<void(const ByteRange&)> download_now_;
  std::uint64_t blocks_;
  std::optional<BlockSignature> zero_block_;  // a full block of zeros' record
  // Keys of the records that occur more than once, sorted; made at the
  // first guess (on 87,382 blocks, a few ms).
  std::optional<std::vector<std::uint64_t>> repeated_;
  bool guess_ = false;
  std::uint64_t planned_ = 0;
  std::uint64_t guessed_ = 0;
};

}  // namespace varnick::fetch
