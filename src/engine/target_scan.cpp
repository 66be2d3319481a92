#include "target_scan.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "block_digest.hpp"
#include "boundary_refinement.hpp"
#include "failure.hpp"
#include "parallel_read.hpp"
#include "rolling_checksum.hpp"
#include "split_offset.hpp"
#include "thread_pool.hpp"
#include "kernels/kernels.hpp"

namespace varnick {

namespace {

// The buffer holds this many blocks, up to kMaxBufferLength: enough to keep
// reads large, while carrying at most one block between chunks.
constexpr std::uint64_t kBlocksPerChunk = 8192;
constexpr std::uint64_t kMaxBufferLength = std::uint64_t{1} << 27;  // 128 MiB
constexpr std::uint64_t kLeastBuffer = std::uint64_t{1} << 20;
// Inside a run of windows that match nothing, the filter is tested for
// kProbeBatch windows at a time, whose keys were computed, and their filter
// words prefetched, kLookahead windows before.
constexpr std::uint32_t kProbeBatch = 32;
constexpr std::uint32_t kLookahead = 64;
constexpr std::uint32_t kKeyRing = 256;
// The windows a batch admits are looked up kBatchesInFlight batches later,
// when their buckets have come from memory: one batch (32 windows, about
// 100 ns) was less than the memory's latency with every core scanning, and
// with two the lookups still waited for their buckets (nine tenths of
// BlockTable::confirm's samples on the load of the bucket's tags, on a
// machine other work shared); four took the scan of 1 GiB unrelated on 15
// threads from 0.98 s to 0.89 (medians of 5, alternating). But a run that
// soon ends in a match then makes two batches of keys more for nothing,
// which low-entropy pairs, of many short runs, paid for in a tenth more
// CPU time: the first kShortRun windows of a run are looked up
// kBatchesSoon batches later.
constexpr std::uint32_t kBatchesInFlight = 4;
constexpr std::uint32_t kBatchesSoon = 2;
constexpr std::uint32_t kShortRun = 1024;
static_assert((kBatchesInFlight + 1) * kProbeBatch + kLookahead < kKeyRing && kKeyRing % kProbeBatch == 0 &&
                  kProbeBatch <= 64,
              "the ring holds the keys from the batch looked up to the last window keyed, whole "
              "batches side by side; a batch's answers fit one word");
static_assert(kProbeBatch == kScanBatch && kLookahead % kProbeBatch == 0,
              "a batch is one BlockIndex::scan_batch, which makes the keys of a whole batch");
// Blocks examined together in a matching stretch: one AVX2 digest batch.
constexpr std::uint32_t kBlockRun = 8;
// How many times a round's later ranges are walked again at the true path's
// phase, when it and a range's walk do not meet.
constexpr std::uint32_t kMostRewalks = 4;
// Blocks longer than this are scanned by one thread: a round of several
// ranges of many such blocks would need a large buffer. And a round holds
// at most kMaxRoundLength bytes, however many threads there are.
constexpr std::uint32_t kLongestParallelWindow = 1u << 16;
constexpr std::uint64_t kMaxRoundLength = std::uint64_t{1} << 28;

void append_new_data(DiffResult& result, std::uint64_t offset, std::uint64_t size) {
  result.infos.push_back(DiffInfo{offset, size, kNewData});
  result.has_new_data = true;
}

}  // namespace

void append_info(DiffResult& result, const DiffInfo& record) {
  if (result.has_match) {
    DiffInfo& last = result.infos.back();
    if (!last.is_new_data() &&
        static_cast<std::uint64_t>(last.source_offset) + last.target_size ==
            static_cast<std::uint64_t>(record.source_offset) &&
        last.target_offset + last.target_size == record.target_offset) {
      last.target_size += record.target_size;
      return;
    }
  }
  result.infos.push_back(record);
  result.has_match = true;
}

namespace {

// The source's bytes near the last match, read on the walking thread.
// Most runs of matching blocks are short where a file was rebuilt or
// repacked (a tar of small files, a library's relocated code): a read
// starts at a few pages and doubles while the run goes on, so a run of one
// block costs a page's copy, not the whole view's. On a 64 MB tar pair,
// reading the whole view each time copied 3.8 GB from the page cache.
class SourceView {
 public:
  // The most read at once, never less than one block.
  static constexpr std::uint32_t kViewBytes = 1 << 16;
  // The first read after a jump elsewhere in the source.
  static constexpr std::uint32_t kFirstReadBytes = 1 << 12;

  void reset(const Input* source, std::uint32_t window) {
    source_ = source;
    begin_ = end_ = 0;
    next_read_ = kFirstReadBytes;
    if (source_ != nullptr && bytes_.size() < std::max(kViewBytes, window)) bytes_.resize(std::max(kViewBytes, window));
  }
  bool usable() const noexcept { return source_ != nullptr; }
  // The pages this walk read for the digests it made.
  SourcePages& pages() noexcept { return pages_; }
  // The `length` source bytes at `offset`, or null when they cannot be had.
  const std::uint8_t* at(std::uint64_t offset, std::uint32_t length) noexcept {
    if (offset < begin_ || offset + length > end_) {
      // A run that goes on past the bytes read reads more next time.
      next_read_ = offset >= begin_ && offset <= end_ && end_ > begin_
                       ? std::min<std::size_t>(next_read_ * 2, bytes_.size())
                       : kFirstReadBytes;
      const std::size_t want = std::max<std::size_t>(next_read_, length);
      begin_ = offset;
      end_ = offset + source_->read_shared(bytes_.data(), want, offset);
      if (offset + length > end_) return nullptr;
    }
    return bytes_.data() + (offset - begin_);
  }

 private:
  const Input* source_ = nullptr;
  std::vector<std::uint8_t> bytes_;
  std::uint64_t begin_ = 0;
  std::uint64_t end_ = 0;
  std::size_t next_read_ = kFirstReadBytes;
  SourcePages pages_;
};

// A window of the scan's path that matched: its position in the round's
// buffer and the source block it equals. Twelve bytes, not sixteen: an
// unchanged stretch is a match per block, and each round's walks of 512
// MiB identical at block 64 held 2 MiB of them, two rounds at once.
struct Match {
  Match() noexcept = default;
  Match(std::uint32_t at, std::uint64_t offset) noexcept : position(at), source(SplitOffset::of(offset)) {}
  std::uint64_t source_offset() const noexcept { return source.value(); }

  std::uint32_t position = 0;
  SplitOffset source{};
};
static_assert(sizeof(Match) == 12);

// The first window at or after `first` and before `end` that matches, its
// position returned and its block in `found`; `end` when none does, `found`
// then untouched. `checksum` is the state of the window at `first`; every
// window from `first` to `last_window` lies in `data`, and end <= last_window + 1.
// The loop that most bytes of a target unlike its source pass through, in
// stages kProbeBatch windows apart: the keys of the windows ahead are
// computed, each prefetching its filter word; a batch is tested against
// the filter, prefetching the table's bucket of each window it admits; and
// the windows a batch kBatchesInFlight before admitted are looked up, in
// order (every batch before theirs looked up already), as a
// lookup of each window in turn would find them. Only about one window in
// two hundred gets past the filter, and each would otherwise wait for its
// bucket to come from memory. Away from the run's ends, the keys of a batch
// and the test of the batch kLookahead windows behind them are one call
// (BlockIndex::scan_batch): made apart, keys, prefetches and tests took
// twice as long as the floor that engine_stages measures.
std::uint32_t next_match(const BlockIndex& index, const std::uint8_t* data, std::uint32_t first, std::uint32_t end,
                         std::uint32_t last_window, std::uint32_t window, RollingChecksum checksum, Match& found,
                         SourcePages& pages) {
  // The key of window p, after `first`, is at keys[slot(p)]: each batch's
  // keys, and each eight made together, lie side by side in the ring, which
  // holds a whole number of batches. Window `first` is looked up alone,
  // before the others, once its filter word has come.
  std::uint64_t keys[kKeyRing];
  const std::uint32_t base = first + 1;
  const auto slot = [base](std::uint32_t position) { return (position - base) % kKeyRing; };
  const std::uint64_t first_key = index.key_of(checksum.weak_hash(), data + first, window);
  // Its bucket is not prefetched: on a low-entropy pair, of many short
  // runs, a prefetch per run from memory took the scan of 256 MiB at block
  // 64 on one thread from 0.37 s to 0.48.
  index.prefetch_filter(first_key);
  bool first_pending = first < end;
  std::uint32_t lead = first;  // the last window whose key is made
  // Eight keys at a time, in vector lanes where the processor has them.
  const auto keys_of_next_eight = kernels().keys_of_next_eight;
  const bool eights = window >= kShortestEightsWindow;
  const bool fingerprinted = index.keyed_by_fingerprints();
  // The answers of the batches tested but not yet looked up, oldest first:
  // admitted[k] of the windows pending[k]..pending[k] + kProbeBatch, for k
  // below `queued`.
  std::uint64_t admitted[kBatchesInFlight + 1] = {};
  std::uint32_t pending[kBatchesInFlight + 1] = {};
  std::uint32_t queued = 0;
  for (std::uint32_t tested = base;;) {
    const std::uint32_t count = tested < end ? std::min(kProbeBatch, end - tested) : 0;
    std::uint64_t next = 0;
    if (eights && lead + 1 >= tested + kProbeBatch && lead + kProbeBatch <= last_window &&
        lead + 1 - tested <= kLookahead && slot(lead + 1) % kProbeBatch == 0) {
      // The batch's keys are made, the next batch's fit: both in one call.
      next = index.scan_batch(checksum, data + lead, window, keys + slot(lead + 1), keys + slot(tested));
      lead += kProbeBatch;
      if (count < kProbeBatch) next &= (std::uint64_t{1} << count) - 1;
    } else {
      // Keys made as far as kLookahead windows past the batch.
      const std::uint32_t horizon = std::min(tested + kProbeBatch + kLookahead - 1, last_window);
      if (eights) {
        for (; lead + 8 <= horizon && slot(lead + 1) % 8 == 0; lead += 8) {
          std::uint64_t* const eight = keys + slot(lead + 1);
          keys_of_next_eight(checksum, data + lead, window, fingerprinted, eight);
          for (std::uint32_t j = 0; j < 8; ++j) index.prefetch_filter(eight[j]);
        }
      }
      while (lead < horizon) {
        ++lead;
        checksum.rotate(data[lead - 1], data[lead + window - 1]);
        const std::uint64_t key = index.key_of(checksum.weak_hash(), data + lead, window);
        keys[slot(lead)] = key;
        index.prefetch_filter(key);
      }
      next = index.filter_admits_each(keys + slot(tested), count);
    }
    if (first_pending) {
      first_pending = false;
      if (const SourceBlock* block = index.confirm(first_key, data + first, window, nullptr, &pages)) {
        found = Match{first, block->offset()};
        return first;
      }
    }
    const std::uint64_t* const batch = keys + slot(tested);
    for (std::uint64_t bits = next; bits != 0; bits &= bits - 1) index.prefetch_bucket(batch[__builtin_ctzll(bits)]);
    admitted[queued] = next;
    pending[queued] = tested;
    ++queued;
    // The oldest batches are looked up once `delay` younger ones are
    // queued, or all of them once every window of the run is tested.
    const std::uint32_t delay = count == 0 ? 0 : tested - base < kShortRun ? kBatchesSoon : kBatchesInFlight;
    while (queued > delay) {
      for (std::uint64_t bits = admitted[0]; bits != 0; bits &= bits - 1) {
        const std::uint32_t pos = pending[0] + static_cast<std::uint32_t>(__builtin_ctzll(bits));
        if (const SourceBlock* block = index.confirm(keys[slot(pos)], data + pos, window, nullptr, &pages)) {
          found = Match{pos, block->offset()};
          return pos;
        }
      }
      --queued;
      for (std::uint32_t k = 0; k < queued; ++k) {
        admitted[k] = admitted[k + 1];
        pending[k] = pending[k + 1];
      }
    }
    if (count == 0) return end;
    tested += count;
  }
}

// The path of the scan from `start`: a window that matches moves it a block
// on, one that does not a byte on, so the positions it visits depend on the
// position alone, not on where the walk began. Walks data[start..] while the
// position is below `stop` and its window fits in data[0..filled), appends
// the matches, and returns the first position not walked.
std::uint32_t walk_path(const BlockIndex& index, const std::uint8_t* data, std::uint32_t filled,
                        std::uint32_t start, std::uint32_t stop, std::uint32_t window, std::vector<Match>& matches,
                        SourceView& source) {
  if (filled < window) return start;
  const std::uint32_t last_window = filled - window;
  const std::uint32_t end = std::min(stop, last_window + 1);
  std::uint32_t pos = start;
  while (pos < end) {
    if (source.usable() && !matches.empty() && matches.back().position + window == pos) {
      // Right after a match: while the next window equals the source's
      // bytes after the matched block, and that block is the first with
      // its bytes, the lookup would find just that block.
      std::uint64_t next = matches.back().source_offset() + window;
      while (pos < end && index.is_first_whole_block(next, window)) {
        const std::uint8_t* expected = source.at(next, window);
        if (expected == nullptr || std::memcmp(expected, data + pos, window) != 0) break;
        matches.push_back(Match{pos, next});
        pos += window;
        next += window;
      }
      if (pos >= end) break;
    }
    RollingChecksum checksum;
    std::uint32_t run_start = pos;  // where a run of windows that match nothing starts
    if (pos + kBlockRun * window <= filled) {
      // At a block edge with whole blocks ahead: likely a stretch that
      // matches block after block. Look at kBlockRun of them at once and
      // digest those whose key is present side by side; stop at the first
      // that does not match, which then counts as walked.
      RollingChecksum sums[kBlockRun];
      const std::uint8_t* windows[kBlockRun];
      std::uint64_t block_keys[kBlockRun];
      std::uint32_t present = 0;
      for (std::uint32_t k = 0; k < kBlockRun; ++k) {
        windows[k] = data + pos + k * window;
        sums[k].update(windows[k], window);
        block_keys[k] = index.key_of(sums[k].weak_hash(), windows[k], window);
        index.prefetch_filter(block_keys[k]);
        index.prefetch_bucket(block_keys[k]);
      }
      while (present < kBlockRun && index.probe(block_keys[present])) ++present;
      std::uint8_t digests[kBlockRun][16];
      block_digests(windows, window, present, digests);
      std::uint32_t k = 0;
      for (; k < present && pos < end; ++k) {
        const SourceBlock* block = index.confirm(block_keys[k], windows[k], window, digests[k], &source.pages());
        if (block == nullptr) break;
        matches.push_back(Match{pos, block->offset()});
        pos += window;
      }
      if (k == present && (k == kBlockRun || pos >= end)) continue;
      if (pos >= end) break;
      // The window at pos matched nothing: a run starts after it, rolling
      // on from its checksum.
      run_start = pos + 1;
      if (run_start >= end) {
        pos = run_start;
        break;
      }
      checksum = sums[k];
      checksum.rotate(data[pos], data[pos + window]);
    } else {
      checksum.update(data + pos, window);
    }
    Match found{};
    pos = next_match(index, data, run_start, end, last_window, window, checksum, found, source.pages());
    if (pos >= end) break;
    matches.push_back(found);
    pos += window;
  }
  return pos;
}

// One speculative walk of a round: from `start`, a block edge, to `end`.
struct Walk {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::vector<Match> matches;
  SourceView source;
};

// Whether the path of `walk` visits `position` (inside the walked span):
// every position is visited but those strictly inside a matched window.
// `next` is an index into walk.matches that only moves forward between calls
// with ascending positions; returns the position where the walk resumes
// after a match covering `position`, or `position` itself when visited.
std::uint32_t next_visited(const Walk& walk, std::size_t& next, std::uint32_t position, std::uint32_t window) {
  while (next < walk.matches.size() && walk.matches[next].position + window <= position) ++next;
  if (next < walk.matches.size() && walk.matches[next].position < position) {
    return walk.matches[next].position + window;
  }
  return position;
}

// The first position at or after `from` that both the true path (`truth`)
// and the speculative `walk` visit, within both walked spans; nothing when
// they do not meet there.
std::optional<std::uint32_t> meeting_point(const Walk& truth, const Walk& walk, std::uint32_t from,
                                           std::uint32_t window) {
  const std::uint32_t limit = std::min(truth.end, walk.end);
  std::size_t i = 0, j = 0;
  std::uint32_t position = std::max(from, walk.start);
  while (position < limit) {
    const std::uint32_t in_truth = next_visited(truth, i, position, window);
    const std::uint32_t in_walk = next_visited(walk, j, in_truth, window);
    if (in_walk == position) return position;
    position = in_walk;
  }
  return std::nullopt;
}

// The true path of a round: the matches walks[walk].matches[begin..end)
// of each segment in turn, and the first position not walked. With
// several threads, the round is walked in pieces at once, each from a
// block edge, spliced where each piece's path meets the true one
// (ScanCrew::splice); with one, by one walk.
struct Segment {
  std::uint32_t walk;
  std::size_t begin;
  std::size_t end;
};
struct RoundPath {
  std::vector<Segment> segments;
  std::uint32_t end = 0;
};

// One thread's round: the path from `entry` up to `limit`. `walks` keeps
// its vectors from round to round.
void walk_round(const BlockIndex& index, const std::uint8_t* data, std::uint32_t filled, std::uint32_t entry,
                std::uint32_t limit, std::uint32_t window, std::vector<Walk>& walks, RoundPath& path,
                const Input* source) {
  if (walks.empty()) {
    walks.resize(1);
    walks[0].source.reset(source, window);
  }
  Walk& walk = walks[0];
  walk.start = entry;
  walk.matches.clear();
  walk.matches.reserve((std::max(limit, entry) - entry) / window + 1);
  walk.end = walk_path(index, data, filled, entry, limit, window, walk.matches, walk.source);
  path.segments.assign(1, Segment{0, 0, walk.matches.size()});
  path.end = walk.end;
}

// Appends the matches of a round's path from `from` up to `to` (numbered
// along the path) to `result`, with the new bytes between them; `covered`
// is where the last record appended ends, and moves on.
void append_path(DiffResult& result, std::uint64_t& covered, const std::vector<Walk>& walks, const RoundPath& path,
                 std::size_t from, std::size_t to, std::uint64_t round_offset, std::uint32_t window) {
  std::size_t number = 0;  // along the path, of the segment's first match
  for (const Segment& segment : path.segments) {
    const std::size_t count = segment.end - segment.begin;
    if (number + count > from && number < to) {
      const std::vector<Match>& matches = walks[segment.walk].matches;
      const std::size_t last = segment.begin + (std::min(to, number + count) - number);
      for (std::size_t i = segment.begin + (std::max(from, number) - number); i < last; ++i) {
        const std::uint64_t offset = round_offset + matches[i].position;
        if (offset > covered) append_new_data(result, covered, offset - covered);
        append_info(result, DiffInfo{offset, window, static_cast<std::int64_t>(matches[i].source_offset())});
        covered = offset + window;
      }
    }
    number += count;
  }
}

// The match at `number` along a round's path.
const Match& match_along(const std::vector<Walk>& walks, const RoundPath& path, std::size_t number) {
  for (const Segment& segment : path.segments) {
    if (number < segment.end - segment.begin) return walks[segment.walk].matches[segment.begin + number];
    number -= segment.end - segment.begin;
  }
  return walks[path.segments.back().walk].matches[path.segments.back().end - 1];
}

// Each piece holds at least this many matches; a shorter path is appended
// by the scan's own thread.
constexpr std::size_t kMatchesPerPiece = 1 << 13;

// Appends a round's path, as append_path does. A long one (an unchanged
// stretch is a match per block) is cut into pieces made into records on all
// threads and then joined, each piece's first record merged into the
// record before it where the two continue each other: the records are
// those of appending match after match, which one thread would do while
// the others wait.
void append_round(DiffResult& result, std::uint64_t& covered, const std::vector<Walk>& walks, const RoundPath& path,
                  std::uint64_t round_offset, std::uint32_t window, unsigned threads,
                  std::vector<DiffResult>& pieces, const RunTogether& together) {
  std::size_t total = 0;
  for (const Segment& segment : path.segments) total += segment.end - segment.begin;
  const std::size_t count = std::min<std::size_t>(threads, total / kMatchesPerPiece);
  if (count < 2) {
    append_path(result, covered, walks, path, 0, total, round_offset, window);
    return;
  }
  if (pieces.size() < count) pieces.resize(count);
  together(count, [&](std::size_t k) {
    DiffResult& piece = pieces[k];
    piece.infos.clear();
    piece.has_match = piece.has_new_data = false;
    const std::size_t from = total * k / count;
    std::uint64_t piece_covered =
        k == 0 ? covered : round_offset + match_along(walks, path, from - 1).position + window;
    append_path(piece, piece_covered, walks, path, from, total * (k + 1) / count, round_offset, window);
  });
  for (std::size_t k = 0; k < count; ++k) {
    const DiffResult& piece = pieces[k];
    auto next = piece.infos.begin();
    if (next != piece.infos.end() && !next->is_new_data()) append_info(result, *next++);
    result.infos.insert(result.infos.end(), next, piece.infos.end());
    result.has_match = result.has_match || piece.has_match;
    result.has_new_data = result.has_new_data || piece.has_new_data;
  }
  covered = round_offset + match_along(walks, path, total - 1).position + window;
}

// The scan with several threads. Its threads stay with it for the whole
// scan, unless another comparison comes that has fewer (ThreadPool::Crew:
// between ranges a helper moves to it, and comes back once it is done),
// and take ranges of whichever round is read, the oldest first:
// with two rounds' bytes in memory, a thread that finishes its range while
// another still walks the round's last walks the next round's, and the
// scan's own thread (the only one that reads, splices, appends and hears
// the checkpoint, as the caller expects) reads the round after while the
// others walk. Each round used to end in a barrier where every thread
// waited for the last range, then for the read: on a machine other work
// shared, some thread had always been preempted, and the threads were busy
// three quarters of the scan.
//
// A round's bytes: at most a window kept from the round before (where the
// path stands, and in a run the window before it), then the new bytes
// from `window` on. Its speculative walks start at block edges among the
// new bytes, so they need nothing of the round before; walks[0] is the
// true path's entry, walked from where the round before left it when the
// round is spliced, up to where it meets walks[1] (usually a window or two).
class ScanCrew final : public ThreadPool::Crew {
 public:
  struct Shape {
    std::uint32_t window;
    std::uint64_t new_bytes;  // per round
    std::uint64_t range_length;
    std::uint32_t most_ranges;
    unsigned threads;
  };

  ScanCrew(const BlockIndex& index, Input& target, const DiffOptions& options, const Shape& shape,
           const Input* source, BoundaryRefiner* refiner)
      : index_(index), target_(target), options_(options), shape_(shape), refiner_(refiner),
        views_(shape.threads) {
    for (SourceView& view : views_) view.reset(source, shape.window);
  }

  DiffResult run() {
    ThreadPool::instance().run_crew(*this, shape_.threads - 1, [this] {
      try {
        lead(views_[0]);
      } catch (...) {
        fail(std::current_exception());
      }
    });
    if (failure_) std::rethrow_exception(failure_);
    return std::move(result_);
  }

  bool help(unsigned seat) noexcept override {
    try {
      return follow(views_[seat]);
    } catch (...) {
      fail(std::current_exception());
      return true;
    }
  }

  void nudge() noexcept override {
    const std::lock_guard<std::mutex> held(lock_);
    ++nudges_;
    wake_.notify_all();
  }

 private:
  struct Round {
    MappedArray<std::uint8_t> bytes;
    std::uint64_t number = 0;
    std::uint64_t new_offset = 0;  // target offset of bytes[window]
    std::uint32_t filled = 0;      // bytes[0..filled) hold the round's bytes
    std::uint32_t limit = 0;       // one past the last window's position
    bool at_end = false;
    std::uint32_t ranges = 0;  // speculative walks: walks[1..ranges]
    bool live = false;         // its walks may be taken; under the lock
    std::uint32_t claimed = 0;  // under the lock
    std::uint32_t walked = 0;   // under the lock
    std::vector<Walk> walks;
  };
  using Piece = std::function<void(std::size_t, SourceView&)>;

  void fail(std::exception_ptr failure) {
    const std::lock_guard<std::mutex> held(lock_);
    if (!failure_) failure_ = failure;
    stop_ = true;
    wake_.notify_all();
    lead_wake_.notify_all();
  }

  // The live round with a walk not yet taken, the oldest; under the lock.
  Round* round_to_walk() noexcept {
    Round* best = nullptr;
    for (Round& round : rounds_) {
      if (round.live && round.claimed < round.ranges && (best == nullptr || round.number < best->number)) best = &round;
    }
    return best;
  }

  // Takes and runs one piece of help or one walk; false when there is
  // none. `held` is locked on entry and on return.
  bool take_work(std::unique_lock<std::mutex>& held, SourceView& view) {
    if (help_ != nullptr && help_claimed_ < help_count_) {
      const Piece* piece = help_;
      const std::size_t i = help_claimed_++;
      held.unlock();
      run_piece(*piece, i, view);
      held.lock();
      if (++help_done_ == help_count_) lead_wake_.notify_all();
      return true;
    }
    if (Round* round = round_to_walk()) {
      const std::uint32_t k = ++round->claimed;
      held.unlock();
      walk_range(*round, k, view);
      held.lock();
      if (++round->walked == round->ranges) lead_wake_.notify_all();
      return true;
    }
    return false;
  }

  void run_piece(const Piece& piece, std::size_t i, SourceView& view) noexcept {
    try {
      if (!stopped()) piece(i, view);
    } catch (...) {
      fail(std::current_exception());
    }
  }

  bool stopped() {
    const std::lock_guard<std::mutex> held(lock_);
    return stop_;
  }

  // A helper's part: walks and pieces of help as they come, until the
  // scan ends (true) or another comparison wants this thread more (false).
  // The pool's lock is never taken under the crew's (see nudge()).
  bool follow(SourceView& view) {
    ThreadPool& pool = ThreadPool::instance();
    // A batch that came between this worker's taking its seat and now
    // nudged before the count below was read.
    if (pool.wanted_elsewhere(*this)) return false;
    std::unique_lock<std::mutex> held(lock_);
    std::uint64_t nudges = nudges_;
    while (!stop_ && !finished_) {
      if (!take_work(held, view)) {
        if (nudges == nudges_) {
          wake_.wait(held);
          continue;
        }
        nudges = nudges_;
      }
      held.unlock();
      const bool leave = pool.wanted_elsewhere(*this);
      held.lock();
      if (leave) return false;
    }
    return true;
  }

  // Runs piece(i) for every i below `count` on the crew, the scan's own
  // thread among them, and returns once all have run (even when one
  // failed: the others may still be using what the caller holds).
  void together(std::size_t count, const Piece& piece, SourceView& own) {
    if (count == 0) return;
    std::unique_lock<std::mutex> held(lock_);
    help_ = &piece;
    help_count_ = count;
    help_claimed_ = help_done_ = 0;
    if (count > 1) wake_.notify_all();
    while (help_claimed_ < help_count_) {
      const std::size_t i = help_claimed_++;
      held.unlock();
      run_piece(piece, i, own);
      held.lock();
      ++help_done_;
    }
    lead_wake_.wait(held, [&] { return help_done_ == help_count_; });
    help_ = nullptr;
    if (stop_) throw Stopped{};
  }
  struct Stopped {};

  RunTogether together_with(SourceView& own) {
    return [this, &own](std::size_t count, const std::function<void(std::size_t)>& piece) {
      together(count, [&piece](std::size_t i, SourceView&) { piece(i); }, own);
    };
  }

  void walk_range(Round& round, std::uint32_t k, SourceView& view) {
    Walk& walk = round.walks[k];
    const std::uint32_t overlap = 2 * shape_.window + kLookahead;
    const std::uint32_t stop = k == round.ranges ? round.limit
                                                 : static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                                       round.limit, std::uint64_t{round.walks[k + 1].start} + overlap));
    walk.matches.clear();
    walk.matches.reserve((std::max(stop, walk.start) - walk.start) / shape_.window + 1);
    walk.end = walk_path(index_, round.bytes.data(), round.filled, walk.start, stop, shape_.window, walk.matches, view);
  }

  // Reads round `number` into `round`, whose walks then may be taken.
  void read_round(Round& round, std::uint64_t number, SourceView& own) {
    reach_checkpoint(options_);
    const std::uint32_t window = shape_.window;
    if (round.bytes.size() == 0) round.bytes.resize(window + shape_.new_bytes);
    const std::size_t wanted = shape_.new_bytes;
    const std::size_t n =
        read_in_parallel(target_, round.bytes.data() + window, wanted, bytes_read_, shape_.threads, together_with(own));
    if (target_.read_failed()) throw Failure(target_.read_error());
    round.number = number;
    round.new_offset = bytes_read_;
    round.at_end = n < wanted;
    bytes_read_ += n;
    if (const ScanProgress* progress = options_.progress; progress != nullptr && progress->report != nullptr) {
      progress->report(progress->context, bytes_read_, target_.size_hint());
    }
    round.filled = static_cast<std::uint32_t>(window + n);
    round.limit = round.filled - window + 1;
    const std::uint64_t span = round.limit > window ? round.limit - window : 0;
    const std::uint32_t ranges =
        span == 0 ? 0
                  : static_cast<std::uint32_t>(std::clamp<std::uint64_t>(span / shape_.range_length, 1, shape_.most_ranges));
    if (round.walks.size() < ranges + 1) round.walks.resize(ranges + 1);
    for (std::uint32_t k = 1; k <= ranges; ++k) {
      // Ranges start at block edges of the target, where unchanged
      // stretches of a file usually match at the true path's phase.
      const std::uint64_t start = window + span * (k - 1) / ranges;
      const std::uint64_t absolute = round.new_offset + (start - window);
      round.walks[k].start = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(start + (window - absolute % window) % window, round.limit));
    }
    const std::lock_guard<std::mutex> held(lock_);
    round.ranges = ranges;
    round.claimed = round.walked = 0;
    round.live = true;
    if (ranges > 0) wake_.notify_all();
  }

  void lead(SourceView& view) {
    const std::uint32_t window = shape_.window;
    read_round(rounds_[0], 0, view);
    if (!rounds_[0].at_end) read_round(rounds_[1], 1, view);
    std::uint32_t entry = window;  // where the path enters the round
    std::vector<DiffResult> pieces;
    RoundPath path;
    const RunTogether together = together_with(view);
    for (std::uint64_t number = 0;; ++number) {
      Round& round = rounds_[number % 2];
      {
        std::unique_lock<std::mutex> held(lock_);
        while (round.walked < round.ranges) {
          if (stop_) return;
          if (!take_work(held, view)) lead_wake_.wait(held);
        }
        if (stop_) return;
        round.live = false;
      }
      splice(round, entry, path, view);
      const std::uint64_t round_offset = round.new_offset - window;  // of bytes[0], modulo 2^64
      append_round(result_, covered_, round.walks, path, round_offset, window, shape_.threads, pieces, together);
      const std::uint32_t pos = std::max(path.end, entry);
      const std::uint8_t* const data = round.bytes.data();
      const std::uint32_t filled = round.filled;
      if (round.at_end) {
        const std::uint64_t end = round.new_offset + (filled - window);
        if (covered_ < round_offset + pos) {
          // A run was open: its windows span from its first window to the
          // end of the target.
          append_new_data(result_, covered_, end - covered_);
        } else if (const std::uint32_t rest = filled - pos; rest > 0) {
          // Too short for a window: looked up once, as a whole, so it can
          // only equal the source's short last block.
          RollingChecksum checksum;
          checksum.update(data + pos, rest);
          const SourceBlock* block =
              index_.confirm(index_.key_of(checksum.weak_hash(), data + pos, rest), data + pos, rest);
          if (block != nullptr) {
            append_info(result_, DiffInfo{end - rest, rest, static_cast<std::int64_t>(block->offset())});
          } else {
            append_new_data(result_, end - rest, rest);
          }
        }
        const std::lock_guard<std::mutex> held(lock_);
        finished_ = true;
        wake_.notify_all();
        return;
      }
      if (refiner_ != nullptr) refiner_->advance(result_);
      // The next round starts where the path stands; inside a run it keeps
      // the window before it too: at most a window, just before its new
      // bytes, which its walks leave alone.
      const bool in_run = covered_ < round_offset + pos;
      const std::uint32_t keep_from = in_run ? std::min(pos, filled - window) : pos;
      const std::uint32_t carried = filled - keep_from;
      Round& next = rounds_[(number + 1) % 2];
      std::memcpy(next.bytes.data() + window - carried, data + keep_from, carried);
      entry = window - carried + (pos - keep_from);
      if (!next.at_end) read_round(round, number + 2, view);
    }
  }

  // The true path through `round` from `entry`, into `path`, once its
  // walks are walked. Where a walk never meets the true path (a matching
  // stretch at another phase), the true path goes on alone.
  void splice(Round& round, std::uint32_t entry, RoundPath& path, SourceView& view) {
    const std::uint32_t window = shape_.window;
    const std::uint32_t overlap = 2 * window + kLookahead;
    std::vector<Walk>& walks = round.walks;
    const std::uint32_t ranges = round.ranges;
    const std::uint32_t limit = round.limit;
    const std::uint8_t* const data = round.bytes.data();
    const auto walk_on = [&](Walk& walk, std::uint32_t stop) {
      walk.end = walk_path(index_, data, round.filled, walk.end, stop, window, walk.matches, view);
    };
    walks[0].start = walks[0].end = entry;
    walks[0].matches.clear();
    path.segments.clear();
    std::uint32_t rewalks = kMostRewalks;
    std::uint32_t holder = 0;
    std::uint32_t joined = entry;
    std::size_t first_match = 0;
    const auto match_at = [](const std::vector<Match>& matches, std::uint32_t position) {
      return static_cast<std::size_t>(
          std::lower_bound(matches.begin(), matches.end(), position,
                           [](const Match& m, std::uint32_t p) { return m.position < p; }) -
          matches.begin());
    };
    for (std::uint32_t k = 1; k <= ranges; ++k) {
      Walk& truth = walks[holder];
      Walk& walk = walks[k];
      if (walk.start >= walk.end) continue;
      std::uint32_t from = std::max(walk.start, joined);
      std::optional<std::uint32_t> meet = meeting_point(truth, walk, from, window);
      // The true path's next position is truth.end, the walk's first its start.
      if (!meet && truth.end == walk.start && walk.start >= joined) meet = walk.start;
      if (!meet && truth.end <= from && truth.end < walk.end) {
        // The true path has not reached this walk yet (it enters the round
        // before the first): it goes a little past the walk's start.
        walk_on(truth, static_cast<std::uint32_t>(std::min<std::uint64_t>(walk.end, std::uint64_t{from} + overlap)));
        meet = meeting_point(truth, walk, from, window);
      }
      // Where the true path enters the round, it goes on alone rather:
      // walking every range again for a run of zeros at the round's start
      // cost a low-entropy pair a tenth more CPU time, and the true path
      // walks such a run a block at a time, block after block matching.
      if (!meet && rewalks > 0 && k > 1) {
        // The paths go on side by side at another phase: a stretch where
        // block after block matches, as in a run of zeros. Such stretches
        // keep their phase, so walk this range and those after it again,
        // at the phase of the true path here, all at once.
        std::size_t i = 0;
        const std::uint32_t visited = next_visited(truth, i, from, window);
        if (visited < truth.end) {
          --rewalks;
          for (std::uint32_t j = k; j <= ranges; ++j) {
            const std::uint32_t edge = walks[j].start;
            const std::uint32_t shift =
                (visited >= edge ? visited - edge : window - (edge - visited) % window) % window;
            walks[j].start = std::min(limit, edge + shift);
          }
          together(ranges - k + 1, [&](std::size_t i, SourceView& own) { walk_range(round, k + static_cast<std::uint32_t>(i), own); },
                   view);
          from = std::max(walk.start, joined);
          meet = meeting_point(truth, walk, from, window);
        }
      }
      // Not met where both walked: the true path goes on alone, a stretch
      // at a time, until it meets this walk or passes its end (or the last
      // window's, where a match took the walk past it).
      for (std::uint64_t step = overlap; !meet && truth.end < std::min(walk.end, limit); step *= 2) {
        walk_on(truth, static_cast<std::uint32_t>(std::min<std::uint64_t>(walk.end, truth.end + step)));
        meet = meeting_point(truth, walk, from, window);
      }
      if (!meet) continue;  // this walk never joined the true path
      path.segments.push_back(Segment{holder, first_match, match_at(truth.matches, *meet)});
      holder = k;
      joined = *meet;
      first_match = match_at(walk.matches, *meet);
    }
    Walk& truth = walks[holder];
    if (truth.end < limit) walk_on(truth, limit);
    path.segments.push_back(Segment{holder, first_match, truth.matches.size()});
    path.end = truth.end;
  }

  const BlockIndex& index_;
  Input& target_;
  const DiffOptions& options_;
  const Shape shape_;
  BoundaryRefiner* const refiner_;
  std::vector<SourceView> views_;  // one per member of the crew
  Round rounds_[2];
  std::uint64_t bytes_read_ = 0;  // the scan's own thread's
  std::uint64_t covered_ = 0;     // target bytes that records describe so far
  DiffResult result_;

  std::mutex lock_;
  std::condition_variable wake_;       // the others: work to take, or the end
  std::condition_variable lead_wake_;  // the scan's own thread: a round walked, help done
  const Piece* help_ = nullptr;
  std::size_t help_count_ = 0;
  std::size_t help_claimed_ = 0;
  std::size_t help_done_ = 0;
  bool stop_ = false;
  bool finished_ = false;
  std::uint64_t nudges_ = 0;  // nudge()s so far
  std::exception_ptr failure_;
};

}  // namespace

DiffResult scan_target(const BlockIndex& index, Input& target, std::uint32_t block_size,
                       const DiffOptions& options, const Input* source, BoundaryRefiner* refiner) {
  // With several threads, each round holds 8 MiB in all: long enough that a
  // thread's work dwarfs handing it out and the splice between ranges (with
  // two threads, rounds of 1 MiB took as long as one thread), short enough
  // that the round's buffer stays small beside the index. It is cut into
  // four ranges per thread, of at least 128 KiB and 64 blocks, taken by
  // whichever thread is free: with one range per thread a thread the system
  // had preempted held up every other at the end of each round, and on a
  // busy machine the scan of 1 GiB unrelated on 15 threads took 2.4 times
  // its floor of keys and filter, against 2.0 (engine_stages, medians of 3).
  // Rounds of 16 MiB in eight ranges a thread (half as many waits at a
  // round's end) took it from 0.91 s to 0.84, but raised the peak of 512
  // MiB identical at block 64 from 369 to 389 MB, over its bound. Two
  // rounds of 8 MiB in memory, their ranges taken by threads that do not
  // wait at a round's end (ScanCrew), took the scan from 2.31 s to 1.84
  // (scan / floor 2.10 to 1.71, medians of 5 alternating, on a machine
  // other work loaded), with the peak at 384 MB.
  return scan_target(index, target, block_size, options,
                     ScanLayout{.range_bytes = 1 << 17, .round_bytes = 8 << 20, .ranges_per_thread = 4}, source,
                     refiner);
}

DiffResult scan_target(const BlockIndex& index, Input& target, std::uint32_t block_size, const DiffOptions& options,
                       const ScanLayout& layout, const Input* source, BoundaryRefiner* refiner) {
  if (!target.is_open()) throw Failure(target.open_error());
  DiffResult result;
  const std::uint32_t window = block_size;
  const ScanProgress* const progress = options.progress;
  const unsigned threads = ThreadPool::instance().threads_for(options.threads);

  // Several ranges per thread in each round read, each range of many
  // blocks, walked by a ScanCrew; with one thread, or very long blocks,
  // one range of kBlocksPerChunk blocks, as far as kMaxBufferLength, here.
  const std::uint64_t size_hint = target.size_hint();
  const bool parallel = (threads > 1 || layout.ranges > 1) && window <= kLongestParallelWindow;
  const unsigned ranges_wanted = std::max(layout.ranges != 0 ? layout.ranges : threads * layout.ranges_per_thread, 1u);
  // A round's buffer is its ranges and the window carried before them:
  // round_bytes in all, not round_bytes and a window. Its mapping is made
  // of 2 MiB pages, and a window past 8 MiB took a fifth, touched for its
  // first 64 bytes; the two rounds of 512 MiB identical at block 64 held
  // 20 MiB where 16 would do.
  const std::uint64_t range_length =
      parallel ? std::max<std::uint64_t>({layout.range_bytes, std::uint64_t{window} * layout.blocks_per_range,
                                          (layout.round_bytes > window ? layout.round_bytes - window : 0) /
                                              ranges_wanted,
                                          1})
               : 0;
  std::uint32_t most_ranges = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(ranges_wanted, parallel ? kMaxRoundLength / range_length : 1));
  // Long blocks make ranges of blocks_per_range blocks longer than
  // round_bytes asks for, and the crew holds two rounds at once: such a
  // round gets half the ranges, so that the two cost what one did. 1 GiB
  // edited at block 65,536 on 15 threads held two rounds of 240 MiB, a peak
  // of 490 MiB against 252 with one round, and took 0.63-0.69 s against
  // 0.41-0.51: the second round's fresh pages cost more than it saved.
  if (parallel && layout.round_bytes != 0 && std::uint64_t{window} * layout.blocks_per_range > layout.range_bytes &&
      range_length * most_ranges > layout.round_bytes) {
    most_ranges = std::max(most_ranges / 2, 1u);
  }
  const std::uint64_t full_length =
      parallel ? range_length * most_ranges + window : std::min(window * kBlocksPerChunk, kMaxBufferLength);
  // A target known to be shorter than the full buffer gets one just large
  // enough to be read in one go; round boundaries do not change the records.
  // Never less than two blocks, so that a round always advances, nor than
  // kLeastBuffer, for a file that grew after it was opened: in rounds of
  // two blocks, each waking every thread of the crew, 16 MiB opened at 1000
  // bytes took 2.0 s on 15 threads (0.5 s on one; 0.15 s so). A target of
  // unknown length (a hint of 0: a pipe, a /proc file) gets the full
  // buffer. Pages of the mapping never read into cost nothing.
  const auto buffer_length = static_cast<std::uint32_t>(
      size_hint == 0 ? full_length
                     : std::min(full_length, std::max({size_hint + 1, std::uint64_t{window} * 2, kLeastBuffer})));
  if (parallel) {
    ScanCrew crew(index, target, options,
                  ScanCrew::Shape{window, buffer_length - window, range_length, most_ranges, threads}, source,
                  refiner);
    result = crew.run();
    if (refiner != nullptr) refiner->finish(result);
    return result;
  }
  // Left uninitialised: every byte is read before it is used.
  // Mapped, so that its memory goes back to the system when the scan ends.
  MappedArray<std::uint8_t> buffer(buffer_length);
  std::uint8_t* const data = buffer.data();

  std::uint64_t bytes_read = 0;
  std::uint64_t covered = 0;  // target bytes that records describe so far
  std::uint32_t carried = 0;
  std::uint32_t entry = 0;  // where the path enters the round, in the buffer
  std::vector<Walk> walks;
  RoundPath path;
  std::vector<DiffResult> pieces;
  for (bool at_end = false; !at_end;) {
    reach_checkpoint(options);
    const std::uint32_t wanted = buffer_length - carried;
    const auto n = static_cast<std::uint32_t>(
        read_in_parallel(target, data + carried, wanted, bytes_read, ThreadPool::instance(), threads));
    if (target.read_failed()) throw Failure(target.read_error());
    at_end = n < wanted;
    bytes_read += n;
    if (progress != nullptr && progress->report != nullptr) {
      progress->report(progress->context, bytes_read, size_hint);
    }
    const std::uint32_t filled = carried + n;
    const std::uint64_t round_offset = bytes_read - filled;  // target offset of data[0]

    std::uint32_t pos = entry;
    if (filled >= window) {
      const std::uint32_t limit = filled - window + 1;
      walk_round(index, data, filled, entry, limit, window, walks, path, source);
      append_round(result, covered, walks, path, round_offset, window, threads, pieces,
                   [threads](std::size_t count, const std::function<void(std::size_t)>& piece) {
                     ThreadPool::instance().for_each(count, threads, [&piece](std::size_t i) { piece(i); });
                   });
      pos = std::max(path.end, entry);
    }

    if (at_end) {
      if (covered < round_offset + pos) {
        // A run was open: its windows span from its first window to the end
        // of the target.
        append_new_data(result, covered, bytes_read - covered);
      } else if (const std::uint32_t rest = filled - pos; rest > 0) {
        // Too short for a window: looked up once, as a whole, so it can only
        // equal the source's short last block.
        RollingChecksum checksum;
        checksum.update(data + pos, rest);
        const SourceBlock* block = index.confirm(index.key_of(checksum.weak_hash(), data + pos, rest), data + pos, rest);
        if (block != nullptr) {
          append_info(result, DiffInfo{bytes_read - rest, rest, static_cast<std::int64_t>(block->offset())});
        } else {
          append_new_data(result, bytes_read - rest, rest);
        }
      }
    } else {
      if (refiner != nullptr) refiner->advance(result);
      // The next round starts where the path stands; inside a run it keeps
      // the window before it too.
      const bool in_run = covered < round_offset + pos;
      const std::uint32_t keep_from = in_run ? std::min(pos, filled - window) : pos;
      carried = filled - keep_from;
      entry = pos - keep_from;
      std::memmove(data, data + keep_from, carried);
    }
  }
  if (refiner != nullptr) refiner->finish(result);
  return result;
}

}  // namespace varnick
