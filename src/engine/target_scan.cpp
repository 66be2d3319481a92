#include "target_scan.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "failure.hpp"
#include "rolling_checksum.hpp"

namespace varnick {

namespace {

// The buffer holds this many blocks, up to kMaxBufferLength: enough to keep
// reads large, while carrying at most one block between chunks.
constexpr std::uint64_t kBlocksPerChunk = 8192;
constexpr std::uint64_t kMaxBufferLength = std::uint64_t{1} << 27;  // 128 MiB
// How far ahead of the probe the checksum runs: far enough for a filter line
// to arrive (at 8M blocks, 64 MiB of unrelated data took 0.52 s at 8, 0.46 s
// at 16, 0.43 s at 32), short enough that a match wastes little work.
constexpr std::uint32_t kLookahead = 32;
constexpr std::uint32_t kAheadMask = 63;
static_assert(kLookahead <= kAheadMask, "the ring holds the windows pos..pos+kLookahead");
// Blocks examined together in a matching stretch: one AVX2 digest batch.
constexpr std::uint32_t kBlockRun = 8;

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

DiffResult scan_target(const BlockIndex& index, Input& target, std::uint32_t block_size,
                       const DiffOptions& options) {
  if (!target.is_open()) throw Failure(target.open_error());
  DiffResult result;
  const std::uint32_t window = block_size;
  const ScanProgress* const progress = options.progress;
  // A target known to be shorter than the full buffer gets one just large
  // enough to be read in one go; chunk boundaries do not change the records.
  // Never less than two blocks, so that a chunk always advances.
  const std::uint64_t size_hint = target.size_hint();
  const std::uint64_t full_length = std::min(window * kBlocksPerChunk, kMaxBufferLength);
  const auto buffer_length = static_cast<std::uint32_t>(
      std::min(full_length, std::max(size_hint + 1, std::uint64_t{window} * 2)));
  // Left uninitialised: every byte is read before it is used.
  const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[buffer_length]);
  std::uint8_t* const data = buffer.get();

  std::uint64_t bytes_read = 0;
  std::uint64_t run_length = 0;  // unmatched window positions since the last match
  std::uint32_t carried = 0;
  // While run_length > 0, the state of the last window examined, or, inside
  // a chunk, of the window at `lead`.
  RollingChecksum checksum;
  std::uint32_t ahead[kAheadMask + 1];  // weak hashes of the windows pos..lead
  for (bool at_end = false; !at_end;) {
    check_cancelled(options);
    const std::uint32_t wanted = buffer_length - carried;
    const auto n = static_cast<std::uint32_t>(target.read_at(data + carried, wanted, bytes_read));
    if (target.read_failed()) throw Failure(target.read_error());
    at_end = n < wanted;
    bytes_read += n;
    if (progress != nullptr && progress->report != nullptr) {
      progress->report(progress->context, bytes_read, size_hint);
    }
    const std::uint32_t filled = carried + n;
    const std::uint64_t chunk_offset = bytes_read - filled;  // target offset of data[0]

    // While a run lasts, data[0..window) is the last window examined and the
    // checksum holds its state, so the scan resumes with a rotate at 1.
    std::uint32_t pos = run_length > 0 ? 1 : 0;
    if (filled >= window) {
      const std::uint32_t last_window = filled - window;
      // The checksum runs ahead of `pos` to `lead`, keeping the weak hashes in
      // between, so that each probe's bucket is prefetched kLookahead
      // positions before it is needed. After a match the hashes ahead are
      // dropped and the checksum starts afresh, exactly as without them.
      std::uint32_t lead = 0;
      while (pos <= last_window) {
        if (run_length == 0 && pos + kBlockRun * window <= filled) {
          // At a block edge with whole blocks ahead: likely a stretch that
          // matches block after block. Look at kBlockRun of them at once and
          // digest those whose key is present side by side; stop at the
          // first that does not match, which then counts as examined.
          RollingChecksum sums[kBlockRun];
          const std::uint8_t* windows[kBlockRun];
          std::uint32_t present = 0;
          for (std::uint32_t k = 0; k < kBlockRun; ++k) {
            windows[k] = data + pos + k * window;
            sums[k].update(windows[k], window);
            index.prefetch_match(sums[k].weak_hash(), windows[k], window);
          }
          while (present < kBlockRun && index.may_match(sums[present].weak_hash(), windows[present], window)) {
            ++present;
          }
          std::uint8_t digests[kBlockRun][16];
          block_digests(windows, window, present, digests);
          std::uint32_t k = 0;
          for (; k < present; ++k) {
            const SourceBlock* block =
                lookup_digested_block(index, sums[k].weak_hash(), windows[k], window, digests[k]);
            if (block == nullptr) break;
            append_info(result, DiffInfo{chunk_offset + pos, window, static_cast<std::int64_t>(block->offset)});
            pos += window;
          }
          if (k == kBlockRun) continue;
          // The window at pos matched nothing: a run starts, rolling from it.
          checksum = sums[k];
          lead = pos;
          ahead[pos & kAheadMask] = checksum.weak_hash();
          run_length = 1;
          ++pos;
          continue;
        }
        if (run_length == 0) {
          checksum = RollingChecksum{};
          checksum.update(data + pos, window);
          lead = pos;
          ahead[pos & kAheadMask] = checksum.weak_hash();
        }
        for (const std::uint32_t horizon = std::min(pos + kLookahead, last_window); lead < horizon;) {
          ++lead;
          checksum.rotate(data[lead - 1], data[lead + window - 1]);
          ahead[lead & kAheadMask] = checksum.weak_hash();
          index.prefetch(ahead[lead & kAheadMask], data + lead, window);
        }
        const SourceBlock* block = lookup_block(index, ahead[pos & kAheadMask], data + pos, window);
        if (block != nullptr) {
          const std::uint64_t match_offset = chunk_offset + pos;
          if (run_length > 0) append_new_data(result, match_offset - run_length, run_length);
          append_info(result, DiffInfo{match_offset, window, static_cast<std::int64_t>(block->offset)});
          run_length = 0;
          pos += window;
        } else {
          ++run_length;
          ++pos;
        }
      }
    }

    if (at_end) {
      if (run_length > 0) {
        // The run's windows span from its first window to the end of the target.
        const std::uint64_t size = run_length + window - 1;
        append_new_data(result, bytes_read - size, size);
      } else if (const std::uint32_t rest = filled - pos; rest > 0) {
        // Too short for a window: looked up once, as a whole, so it can only
        // equal the source's short last block.
        checksum = RollingChecksum{};
        checksum.update(data + pos, rest);
        const SourceBlock* block = lookup_block(index, checksum.weak_hash(), data + pos, rest);
        if (block != nullptr) {
          append_info(result, DiffInfo{bytes_read - rest, rest, static_cast<std::int64_t>(block->offset)});
        } else {
          append_new_data(result, bytes_read - rest, rest);
        }
      }
    } else if (run_length > 0) {
      std::memmove(data, data + filled - window, window);
      carried = window;
    } else {
      carried = filled - pos;
      std::memmove(data, data + pos, carried);
    }
  }
  return result;
}

}  // namespace varnick
