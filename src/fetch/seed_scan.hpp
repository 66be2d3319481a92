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

// The parts of the file that its signature does not show as runs of zero
// blocks of at least kShortestHole: what the output will have written, the
// rest staying holes that read as zeros.
inline constexpr std::uint64_t kShortestHole = std::uint64_t{64} << 10;
std::vector<ByteRange> written_extents(const LoadedSignature& signature);

class OrderedPlanner;

// A seed's first stretch (see scan_seeds), each one after it twice as long
// as the one before, so that the scan (3.5 GB/s here on 9 threads) stays
// ahead of the hash (1.2 GB/s) behind it; 1 GiB takes 4 scans, against one
// index of the signature.
// A seed under 4 stretches is scanned whole: its scan ends within 0.1 s.
inline constexpr std::uint64_t kFirstStretch = std::uint64_t{64} << 20;

// Scans `seeds` (open) in turn, against one index of the signature for
// them all, for the blocks `signature` describes, and records them in `map`
// as seed number i for `seeds[i]`, telling `planner`, when given, after
// each batch of records. Seed i is scanned only when `scan_it(i)`, asked
// just before its scan, is true (the map may hold every block by then). A
// long seed is scanned a stretch at a time from `first_stretch` on (the
// tests give a short one), so that a match running on for a third of the
// file is handed on at each stretch's end and the copy and hash behind the
// scan start at once: on 1 GiB whose first 357 MB are unchanged, the fetch
// took 1.01 s instead of 1.24 s (medians of 5, alternating, a shared
// machine). Throws delta::EngineError (a seed's read error among them), or
// delta::Cancelled for a raised options.cancel.
void scan_seeds(const LoadedSignature& signature, std::span<Input* const> seeds, BlockMap& map,
                const DiffOptions& options, OrderedPlanner* planner,
                const std::function<bool(std::uint32_t)>& scan_it, std::uint64_t first_stretch = kFirstStretch);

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

  // Allows the downloads of edits while seed number `seed`, the last, is
  // scanned: runs that every seed before it lacks (they were scanned whole)
  // between blocks found in it. Nothing: no guesses.
  void allow_guesses(std::optional<std::uint32_t> seed) noexcept {
    guess_seed_ = zero_block_.has_value() ? seed : std::nullopt;
  }
  // Plans what the map now tells, and closes the group being planned.
  // Allocates, and takes the assembly's lock.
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
  std::optional<std::uint32_t> guess_seed_;
  std::uint64_t planned_ = 0;
  std::uint64_t guessed_ = 0;
};

}  // namespace varnick::fetch
