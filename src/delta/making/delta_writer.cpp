#include "varnick/making/delta_writer.hpp"

#include <algorithm>
#include <deque>
#include <future>
#include <optional>
#include <system_error>
#include <vector>

#include "approximate_matches.hpp"
#include "batch_compression.hpp"
#include "cached_input.hpp"
#include "varnick/format/delta_codec.hpp"
#include "varnick/format/delta_errors.hpp"
#include "delta_planner.hpp"
#include "fine_seeds.hpp"
#include "reference_choice.hpp"
#include "varnick/making/hashing_input.hpp"
#include "input_reading.hpp"
#include "varnick/format/instruction_codec.hpp"
#include "varnick/format/sha256.hpp"

namespace varnick::delta {

namespace {

constexpr std::size_t kCopyBytes = 1 << 20;
// New bytes per batch, below the format's limit: a batch stays in the
// processor's caches while it is read, compressed and written.
constexpr std::uint64_t kBatchNewBytes = 2 << 20;
// Instruction bytes that the caller compresses at once with its batch's new
// bytes, rather than a worker: about a millisecond at the highest level.
constexpr std::size_t kInstructionBytesHere = 4 << 10;
// Runs of new bytes up to a quarter of this are read through a window of
// it: a delta of many short edits makes one read per window, not per edit.
constexpr std::size_t kNewBytesWindow = 256 << 10;
static_assert(kBatchNewBytes <= kMaxBatchNewBytes);
// Seeds are looked for when the comparison left at least one byte in this
// many of the source's as new bytes (write_delta).
constexpr std::uint64_t kSeedsFromNewBytes = 1024;
// Batches of fewer target bytes are left as they are, larger or not: their
// head and frames (some 30 bytes) are more than 0.1% of them either way.
constexpr std::uint64_t kStoredAtLeast = 4 << 10;

// The input's size as hashed, once it is known that every byte was.
std::uint64_t hashed_size(const HashingInput& input) {
  if (input.read_failed()) throw EngineError(input.read_error());
  if (!input.read_to_end() || (input.size_hint() != 0 && input.hashed_bytes() != input.size_hint())) {
    throw changed_while_read(input);
  }
  return input.hashed_bytes();
}

void write_version_1(const DeltaPlan& plan, Input& target, ByteSink& out, const std::atomic<bool>* cancel) {
  std::vector<std::uint8_t> head;
  DeltaHeader header = plan.header;
  header.version = kFormatVersion1;
  append_header(head, header);
  out.write(head);
  std::uint64_t largest_new = 0;
  for (const DiffInfo& info : plan.result.infos) {
    if (info.is_new_data()) largest_new = std::max(largest_new, info.target_size);
  }
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(largest_new, kCopyBytes)));
  for (const DiffInfo& info : plan.result.infos) {
    check_cancelled(cancel);
    head.clear();
    if (info.is_new_data()) {
      append_record_head(head, RecordHead{RecordKind::new_data, 0, info.target_size});
    } else {
      append_record_head(head, RecordHead{RecordKind::copy, static_cast<std::uint64_t>(info.source_offset),
                                          info.target_size});
    }
    out.write(head);
    if (!info.is_new_data()) continue;
    for (std::uint64_t done = 0; done < info.target_size;) {
      check_cancelled(cancel);
      const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), info.target_size - done));
      read_exactly(target, buffer.data(), piece, info.target_offset + done);
      out.write(std::span(buffer.data(), piece));
      done += piece;
    }
  }
  out.flush();
}

// How a level shapes a batch: zstd's level for its instructions, for new
// bytes compressed alone and for those compressed against a reference; how
// far around a gap of new bytes its reference reaches into the source; and
// how many bytes of reference a batch takes before it is cut. New bytes
// against a reference are near-copies at a grain finer than the block
// length, which zstd's optimal parsing (level 16 and up) finds far better;
// they are few beside the bytes copied, so that its cost stays small. The
// instructions are few bytes too, and compress better at the highest level.
struct BatchShape {
  int instruction_level;
  int data_level;
  int reference_level;
  int difference_level;
  std::uint64_t margin;
  std::uint64_t budget;
};

BatchShape batch_shape(int level, std::uint64_t version) {
  const int instruction_level = level <= 2 ? 12 : kMaxLevel;
  if (version == kFormatVersion2) {
    const int reference_level = level == 1 ? 9 : level == 2 ? 12 : std::max(level, 16);
    return {instruction_level, level, reference_level, level, 1 << 10, 4 << 20};
  }
  // Version 3's copies with differences take most of the near-copies that
  // zstd's optimal parsing would find in the reference, and the new bytes
  // left are few: from level 2 to 9 the reference is compressed at zstd's
  // 12. Against 16, on a 35 MB SQLite pair, 0.8 s against 2.6 s for 2.5%
  // more; on two CPython standard libraries as tar files, 0.5 s against
  // 1.5 s for 6.8% more (9: 0.4 s, 9.7% more). The differences at 12 are
  // a quarter smaller than at 3 on a 62 MB library, for 0.1 s. At 15
  // (zstd's optimal parsing: their positions and values are short
  // literals that repeat) that library's delta is 5.9% smaller again
  // (729.7 KB against 686.7 KB) and a package's data tar's 4.8% (191.8 KB
  // against 182.5 KB), in the same time with the values compressed beside
  // the positions (batch_compression.cpp); 16 is 0.7% smaller than 15 but
  // took the data tar 14% longer, its last batch's values compressed alone.
  if (level < 10) return {instruction_level, level, level == 1 ? 9 : 12, level == 1 ? 3 : 15, 1 << 10, 4 << 20};
  return {instruction_level, level, std::max(level, 16), std::max(level, 16), 1 << 10, 4 << 20};
}

// The higher levels grow copies further into gaps, and farther past bytes
// that disagree: 62 MB library at level 19, scanning 8 MiB and giving up
// after 32 KiB against 1 MiB and 4 KiB, 0.79 MB against 0.93 MB. Seeds
// (fine_seeds.hpp) every 32 source bytes at the fast levels, 16 above: on
// a 62 MB library 1.03 MB without them, 0.73 MB at 32 (index 16 MiB, +0.1 s
// with 37 MB of gaps looked up), 0.73 MB at 16 too; at level 19 16 against
// 8, 678 against 677 KB for half the index.
ApproximateEffort approximate_effort(int level) {
  ApproximateEffort effort;
  if (level >= 10) {
    effort.scan = 8 << 20;
    effort.give_up = 32 << 10;
  }
  effort.seed_step = level >= 10 ? 16 : 32;
  if (level >= 10) effort.seed_dry = 8 << 20;
  return effort;
}

// A batch's last copy, and where its bytes lie in the target.
struct LastCopy {
  RecordHead head;
  std::uint64_t target_offset;
};
// The copy base a batch starts from, and its last copy.
struct BatchCopies {
  CopyBase base;
  std::optional<LastCopy> last;
};

// Batches, filled instruction by instruction and written out when a
// section is full. Each batch's new bytes are compressed against its
// reference (reference_choice.hpp).
class BatchWriter {
 public:
  BatchWriter(Input* source, std::uint64_t source_size, Input& target, ByteSink& out, int level,
              std::uint64_t version, unsigned threads, const std::atomic<bool>* cancel)
      : source_(source),
        source_size_(source_size),
        version_(version),
        shape_(batch_shape(level, version)),
        target_(target),
        new_bytes_(target, kNewBytesWindow),
        out_(out),
        cancel_(cancel),
        pool_(BatchLevels{shape_.instruction_level, shape_.data_level, shape_.reference_level,
                          shape_.difference_level},
              // Without the source's bytes a batch has no reference, and
              // its worker holds little.
              threads, source != nullptr ? source_size : ~std::uint64_t{0}) {}

  void add(const PlannedInstruction& instruction) {
    if (instruction.head.kind == RecordKind::copy_with_differences) return add_differences(instruction);
    if (instruction.head.kind == RecordKind::copy) {
      make_room_for_instruction();
      append_instruction(instructions_, instruction.head, base_);
      last_copy_ = LastCopy{instruction.head, target_at_};
      target_at_ += instruction.head.size;
      ++count_;
      const RecordHead& copy = instruction.head;
      if (gap_open_) gaps_.back().after = copy.source_offset;
      gap_open_ = false;
      // Where the source goes on once the copy is done.
      last_copy_end_ = copy.source_offset + (copy.period != 0 ? copy.size % copy.period : copy.size);
      return;
    }
    // New bytes are cut where a batch fills up.
    for (std::uint64_t done = 0; done < instruction.head.size;) {
      make_room_for_instruction();
      if (data_.size() == kBatchNewBytes || reference_estimate_ > shape_.budget) write_batch();
      const auto piece = static_cast<std::size_t>(
          std::min<std::uint64_t>(kBatchNewBytes - data_.size(), instruction.head.size - done));
      append_instruction(instructions_, RecordHead{RecordKind::new_data, 0, piece}, base_);
      ++count_;
      target_at_ += piece;
      gaps_.push_back(Gap{last_copy_end_, piece, std::nullopt});
      gap_open_ = true;
      if (last_copy_end_) reference_estimate_ += piece + 2 * shape_.margin;
      const std::size_t at = data_.size();
      data_.resize(at + piece);
      const std::uint64_t from = instruction.target_offset + done;
      if (piece <= kNewBytesWindow / 4) {
        std::copy_n(read_exactly(new_bytes_, from, piece), piece, data_.data() + at);
      } else {
        for (std::size_t read = 0; read < piece;) {
          check_cancelled(cancel_);
          const std::size_t length = std::min(piece - read, kCopyBytes);
          read_exactly(target_, data_.data() + at + read, length, from + read);
          read += length;
        }
      }
      done += piece;
    }
  }

  // Writes what is left and the mark that ends the delta.
  void finish() {
    write_batch(/*last=*/true);
    while (auto job = pool_.next_done()) write_out(std::move(job));
    write_stored();
    std::vector<std::uint8_t> end;
    append_batch_head(end, BatchHead{}, version_);
    out_.write(end);
    out_.flush();
  }

 private:
  // A copy with differences, cut where a batch's difference bytes fill up:
  // the target's bytes minus the source's, modulo 256.
  void add_differences(const PlannedInstruction& instruction) {
    const RecordHead& copy = instruction.head;
    for (std::uint64_t done = 0; done < copy.size;) {
      make_room_for_instruction();
      if (differences_.size() == kBatchNewBytes) write_batch();
      const auto piece = static_cast<std::size_t>(
          std::min<std::uint64_t>(kBatchNewBytes - differences_.size(), copy.size - done));
      const RecordHead head{RecordKind::copy_with_differences, copy.source_offset + done, piece};
      append_instruction(instructions_, head, base_);
      ++count_;
      target_at_ += piece;
      if (gap_open_) gaps_.back().after = head.source_offset;
      gap_open_ = false;
      last_copy_end_ = head.source_offset + piece;
      const std::size_t at = differences_.size();
      differences_.resize(at + piece);
      scratch_.resize(std::min(piece, kCopyBytes));
      for (std::size_t read = 0; read < piece;) {
        check_cancelled(cancel_);
        const std::size_t length = std::min(piece - read, kCopyBytes);
        std::uint8_t* into = differences_.data() + at + read;
        read_exactly(target_, into, length, instruction.target_offset + done + read);
        read_exactly(*source_, scratch_.data(), length, head.source_offset + read);
        for (std::size_t i = 0; i < length; ++i) into[i] = static_cast<std::uint8_t>(into[i] - scratch_[i]);
        read += length;
      }
      done += piece;
    }
  }

  void make_room_for_instruction() {
    if (instructions_.size() + kMaxInstructionLength + kMaxReferenceLength > kMaxInstructionBytes) write_batch();
  }

  // Hands the batch gathered to the pool, and writes those compressed
  // while the pool is full. A batch cut because it is full has more after
  // it: `last` only at the end.
  void write_batch(bool last = false) {
    if (count_ == 0) return;
    check_cancelled(cancel_);
    // A batch written before lends its buffers, already the right size.
    std::unique_ptr<BatchJob> job;
    if (spare_.empty()) {
      job = std::make_unique<BatchJob>();
    } else {
      job = std::move(spare_.back());
      spare_.pop_back();
    }
    job->count = count_;
    job->target_offset = batch_start_;
    job->target_length = target_at_ - batch_start_;
    batch_start_ = target_at_;
    // What a version 2 batch stored instead needs to leave the next one's
    // copy offsets as they were (write_stored).
    copies_.push_back(BatchCopies{batch_base_, last_copy_});
    last_copy_.reset();
    // Version 3's batches stand alone: the first copy's offset counts from
    // 0, so that a batch can be replaced by its target bytes (write_out).
    if (version_ == kFormatVersion3) base_ = CopyBase{};
    batch_base_ = base_;
    job->new_bytes = data_.size();
    job->difference_bytes = differences_.size();
    // (A batch lent by an earlier one still holds that one's ranges.)
    job->ranges.clear();
    if (!data_.empty() && source_ != nullptr) job->ranges = choose_reference(gaps_, data_.size(), source_size_, {shape_.margin, shape_.budget});
    job->reference.clear();
    for (const SourceRange& range : job->ranges) {
      const std::size_t at = job->reference.size();
      job->reference.resize(at + static_cast<std::size_t>(range.length));
      read_exactly(*source_, job->reference.data() + at, static_cast<std::size_t>(range.length), range.offset);
    }
    job->instructions.swap(instructions_);
    job->data.swap(data_);
    job->differences.swap(differences_);
    instructions_.clear();
    data_.clear();
    differences_.clear();
    gaps_.clear();
    gap_open_ = false;
    reference_estimate_ = 0;
    count_ = 0;
    // New bytes alone at a fast level compress about as fast as they are
    // read: a worker would only move them from one processor's caches to
    // another's and back. Not so the instructions, at the highest level:
    // a batch with many of them (a delta made from a signature, whose copies
    // are not joined by widening) goes to a worker like any other.
    const bool here = job->ranges.empty() && job->differences.empty() && shape_.data_level <= kDefaultLevel &&
                      job->instructions.size() <= kInstructionBytesHere;
    pool_.submit(std::move(job), here, /*more=*/!last);
    while (pool_.full()) write_out(pool_.next_done());
  }

  void write_out(std::unique_ptr<BatchJob> job) {
    check_cancelled(cancel_);
    const BatchCopies copies = copies_.front();
    copies_.pop_front();
    std::vector<std::uint8_t> head;
    append_batch_head(head,
                      BatchHead{job->count, job->new_bytes, job->section.size(), job->stored_instructions.size(),
                                job->stored_data.size(), job->difference_bytes, job->stored_differences.size()},
                      version_);
    // A batch larger than the target bytes it describes (unrelated files
    // at a block length of a few bytes: a copy per byte or two) gives way
    // to those bytes, stored: a 300,000-byte random target of a 3,000-byte
    // source at block length 2 took 311,271 bytes, 3.8% over. Such a batch
    // may describe more than its 2 MiB of new bytes or differences (plain
    // copies beside them): up to the format's limit of new bytes it is
    // stored whole (at block length 1, 4,000,000 random bytes took
    // 4,015,123 bytes with batches of 2 MiB and more left as they were).
    const std::uint64_t stored = head.size() + job->stored_instructions.size() + job->stored_data.size() +
                                 job->stored_differences.size();
    if (job->target_length >= kStoredAtLeast && job->target_length <= kMaxBatchNewBytes &&
        stored > job->target_length) {
      store_instead(job->target_offset, job->target_length, copies);
      spare_.push_back(std::move(job));
      return;
    }
    write_stored();
    out_.write(head);
    out_.write(job->stored_instructions);
    if (!job->stored_data.empty()) out_.write(job->stored_data);
    if (!job->stored_differences.empty()) out_.write(job->stored_differences);
    spare_.push_back(std::move(job));
  }

  // Target bytes that replace the batches that would take more, joined
  // while they follow each other: written as one batch of new bytes (in
  // version 2, and the last copy of those batches).
  void store_instead(std::uint64_t offset, std::uint64_t length, const BatchCopies& copies) {
    if (stored_length_ > 0 && (stored_offset_ + stored_length_ != offset || stored_length_ + length > kBatchNewBytes)) {
      write_stored();
    }
    if (stored_length_ == 0) {
      stored_offset_ = offset;
      stored_copies_ = BatchCopies{copies.base, std::nullopt};
    }
    if (copies.last) stored_copies_.last = copies.last;
    stored_length_ += length;
  }

  void write_stored() {
    if (stored_length_ == 0) return;
    const auto length = static_cast<std::size_t>(stored_length_);
    stored_length_ = 0;
    std::vector<std::uint8_t> bytes(length), section, stored_section, stored_bytes;
    for (std::size_t read = 0; read < length;) {
      check_cancelled(cancel_);
      const std::size_t piece = std::min(length - read, kCopyBytes);
      read_exactly(target_, bytes.data() + read, piece, stored_offset_ + read);
      read += piece;
    }
    if (!plain_) plain_.emplace(shape_.data_level);
    append_reference(section, {});
    // Version 2 codes a copy's offset from the end of the copy before it,
    // in any batch: the batches after these count from their last copy,
    // which stays, between the target bytes before and after it.
    CopyBase base = version_ == kFormatVersion3 ? CopyBase{} : stored_copies_.base;
    std::uint64_t count = 0;
    const auto add_new = [&](std::size_t from, std::size_t to) {
      if (from == to) return;
      append_instruction(section, RecordHead{RecordKind::new_data, 0, to - from}, base);
      ++count;
    };
    std::size_t new_length = length;
    if (version_ == kFormatVersion2 && stored_copies_.last) {
      const LastCopy& last = *stored_copies_.last;
      const auto from = static_cast<std::size_t>(last.target_offset - stored_offset_);
      const auto to = from + static_cast<std::size_t>(last.head.size);
      add_new(0, from);
      append_instruction(section, last.head, base);
      ++count;
      add_new(to, length);
      bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to));
      new_length = bytes.size();
    } else {
      add_new(0, length);
    }
    plain_->compress(section, stored_section);
    if (new_length > 0) plain_->compress(bytes, stored_bytes);
    std::vector<std::uint8_t> head;
    append_batch_head(head,
                      BatchHead{count, new_length, section.size(), stored_section.size(), stored_bytes.size(), 0, 0},
                      version_);
    out_.write(head);
    out_.write(stored_section);
    if (!stored_bytes.empty()) out_.write(stored_bytes);
  }

  Input* source_;  // null: no source bytes at hand
  std::uint64_t source_size_;
  std::uint64_t version_;
  BatchShape shape_;
  Input& target_;
  InputWindow new_bytes_;  // short runs of new bytes, read a window at a time
  ByteSink& out_;
  const std::atomic<bool>* cancel_;
  CompressionPool pool_;
  std::vector<std::unique_ptr<BatchJob>> spare_;
  CopyBase base_;
  std::uint64_t count_ = 0;
  std::vector<Gap> gaps_;
  bool gap_open_ = false;  // the last gap waits for the copy after it
  std::optional<std::uint64_t> last_copy_end_;
  std::uint64_t reference_estimate_ = 0;
  std::vector<std::uint8_t> instructions_, data_, differences_, scratch_;
  std::uint64_t target_at_ = 0;     // where the next instruction's bytes start in the target
  std::uint64_t batch_start_ = 0;   // where the batch being gathered starts
  std::uint64_t stored_offset_ = 0, stored_length_ = 0;  // target bytes waiting to be stored
  BatchCopies stored_copies_;                            // and the copy they keep (version 2)
  CopyBase batch_base_;                    // the base the batch being gathered starts from
  std::optional<LastCopy> last_copy_;      // its last copy
  std::deque<BatchCopies> copies_;         // those of the batches in the pool, in order
  std::optional<Compressor> plain_;
};

}  // namespace

namespace {

// The plan of a comparison of the target of `target_size` bytes and digest
// `target_sha256`; throws as plan_delta.
DeltaPlan plan_of(DiffOutcome outcome, const Input& target, std::uint64_t target_size, Sha256Digest target_sha256) {
  throw_if_failed(outcome.error);
  DeltaPlan plan;
  plan.header.block_size = static_cast<std::uint64_t>(outcome.block_size);
  plan.header.target_size = target_size;
  plan.header.target_sha256 = target_sha256;
  plan.header.record_count = outcome.result.infos.size();
  // The records must tile the target the engine read.
  std::uint64_t covered = 0;
  for (const DiffInfo& info : outcome.result.infos) {
    if (info.target_offset != covered || info.target_size == 0) throw changed_while_read(target);
    covered += info.target_size;
  }
  if (covered != plan.header.target_size) throw changed_while_read(target);
  plan.result = std::move(outcome.result);
  plan.stats = outcome.stats;
  return plan;
}

Sha256Digest sha256_of(std::span<const std::uint8_t> bytes) {
  Sha256 hash;
  hash.update(bytes.data(), bytes.size());
  return hash.finish();
}

}  // namespace

DeltaPlan plan_from_comparison(DiffOutcome outcome, HashingInput& hashed_target) {
  throw_if_failed(outcome.error);  // before the target's size and digest are asked for
  const std::uint64_t size = hashed_size(hashed_target);
  return plan_of(std::move(outcome), hashed_target, size, hashed_target.finish());
}

DeltaPlan plan_delta(Input& source, Input& target, std::int32_t block_size, const DiffOptions& options) {
  // The engine counts a closed source as empty; a delta needs its bytes.
  if (!source.is_open()) throw EngineError(source.open_error());
  if (!target.is_open()) throw EngineError(target.open_error());
  HashingInput hashed_source(source);
  HashingInput hashed_target(target);
  DeltaPlan plan = plan_from_comparison(compute_diff(hashed_source, hashed_target, block_size, options), hashed_target);
  plan.header.source_size = hashed_size(hashed_source);
  plan.header.source_sha256 = hashed_source.finish();
  return plan;
}

DeltaPlan plan_delta(Input& source, Input& target, std::int32_t block_size, const DiffOptions& options,
                     const std::function<HeldDigests()>& digests) {
  if (!source.is_open()) throw EngineError(source.open_error());
  if (!target.is_open()) throw EngineError(target.open_error());
  DiffOutcome outcome = compute_diff(source, target, block_size, options);
  const HeldDigests held = digests();
  DeltaPlan plan = plan_of(std::move(outcome), target, held.target_size, held.target_sha256);
  plan.header.source_size = held.source_size;
  plan.header.source_sha256 = held.source_sha256;
  return plan;
}

DeltaPlan plan_delta(const HeldBytes& source, const HeldBytes& target, std::int32_t block_size,
                     const DiffOptions& options) {
  MemoryInput source_input(source.bytes, source.name), target_input(target.bytes, target.name);
  // Each digest on a thread of its own, beside the comparison: a thread
  // that reads an input front to back and hashes it as it goes would hash
  // both inputs of a 7.4 MB pair on the engine's path, 12 ms of its 45.
  // (Without a thread to be had, here: std::async throws before it starts.)
  const auto hashed = [](std::span<const std::uint8_t> bytes) {
    try {
      return std::async(std::launch::async, sha256_of, bytes);
    } catch (const std::system_error&) {
      return std::async(std::launch::deferred, sha256_of, bytes);
    }
  };
  // (Both digests are waited for whatever happens: the futures wait as
  // they go.)
  std::future<Sha256Digest> source_sha256 = hashed(source.bytes), target_sha256 = hashed(target.bytes);
  return plan_delta(source_input, target_input, block_size, options, [&] {
    return HeldDigests{source.bytes.size(), target.bytes.size(), source_sha256.get(), target_sha256.get()};
  });
}

void write_delta(const DeltaPlan& plan, Input* source, Input& target, ByteSink& out, const WriteOptions& options,
                 const std::atomic<bool>* cancel) {
  if (options.version == kFormatVersion1) return write_version_1(plan, target, out, cancel);
  if (options.version != kFormatVersion2 && options.version != kFormatVersion3) {
    throw std::invalid_argument("no such delta format version");
  }
  if (options.level < kMinLevel || options.level > kMaxLevel) throw std::invalid_argument("compression level out of range");
  DeltaHeader header = plan.header;
  // Differences need the source's bytes: a delta made from a signature is
  // version 2 whatever was asked.
  header.version = source != nullptr ? options.version : kFormatVersion2;
  std::vector<std::uint8_t> head;
  append_header(head, header);
  out.write(head);
  // Files with the same size and digest are the same bytes: one copy says
  // so, however the comparison tiled them.
  const bool identical = header.source_size == header.target_size && header.source_sha256 == header.target_sha256 &&
                         header.target_size > 0;
  const std::vector<DiffInfo> whole = {DiffInfo{0, header.target_size, 0}};
  // Every short piece of either input read from here on is read through a
  // cache of its pages (cached_input.hpp), but for an input held in memory,
  // whose pieces are read as they are.
  std::optional<CachedInput> cached_source;
  // The seeds' reads lie anywhere in the source: a cache of their own, so
  // that they do not push out the pages the planner and the batches read
  // again. Through it, a SQLite pair's delta makes 131,000 reads of its
  // inputs, not 200,000 (62,000 without seeds).
  std::optional<CachedInput> seed_source;
  Input* seed_read = source;
  if (source != nullptr && worth_caching(*source)) {
    seed_read = &seed_source.emplace(*source);
    source = &cached_source.emplace(*source);
  }
  std::optional<CachedInput> cached_target;
  Input& target_read = worth_caching(target) ? cached_target.emplace(target) : target;
  DeltaPlanner planner(identical ? whole : plan.result.infos, source, header.source_size, target_read, cancel);
  BatchWriter batches(source, header.source_size, target_read, out, options.level, header.version, options.threads,
                      cancel);
  if (header.version == kFormatVersion3) {
    const ApproximateEffort effort = approximate_effort(options.level);
    // The index costs a pass over the source and a slot for every step of
    // it; where the comparison left new bytes of less than a thousandth of
    // the source, the seeds have little to find: a 512 MiB source edited
    // in place leaves 0.007%, and building its index took 0.26 s of 1.14.
    std::uint64_t new_bytes = 0;
    for (const DiffInfo& info : plan.result.infos) {
      if (info.is_new_data()) new_bytes += info.target_size;
    }
    const bool seeded = !identical && new_bytes >= header.source_size / kSeedsFromNewBytes;
    const SeedIndex seeds(*seed_read, header.source_size, seeded ? effort.seed_step : 0, cancel);
    ApproximateMatcher matcher(planner, *source, header.source_size, target_read, effort, cancel, &seeds);
    while (const auto instruction = matcher.next()) batches.add(*instruction);
  } else {
    while (const auto instruction = planner.next()) batches.add(*instruction);
  }
  batches.finish();
}

}  // namespace varnick::delta
