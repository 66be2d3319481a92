#include "delta_writer.hpp"

#include <algorithm>
#include <vector>

#include "delta_codec.hpp"
#include "delta_errors.hpp"
#include "delta_planner.hpp"
#include "hashing_input.hpp"
#include "input_reading.hpp"
#include "instruction_codec.hpp"

namespace varnick::delta {

namespace {

constexpr std::size_t kCopyBytes = 1 << 20;
// New bytes per batch, below the format's limit: a batch stays in the
// processor's caches while it is read, compressed and written.
constexpr std::uint64_t kBatchNewBytes = 2 << 20;
static_assert(kBatchNewBytes <= kMaxBatchNewBytes);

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

// Version 2's batches, filled instruction by instruction and written out
// when either section is full.
class BatchWriter {
 public:
  BatchWriter(Input& target, ByteSink& out, int level, const std::atomic<bool>* cancel)
      : target_(target), out_(out), compressor_(level), cancel_(cancel) {}

  void add(const PlannedInstruction& instruction) {
    if (instruction.head.kind == RecordKind::copy) {
      make_room_for_instruction();
      append_instruction(instructions_, instruction.head, base_);
      ++count_;
      return;
    }
    // New bytes are cut where a batch fills up.
    for (std::uint64_t done = 0; done < instruction.head.size;) {
      make_room_for_instruction();
      if (data_.size() == kBatchNewBytes) write_batch();
      const auto piece = static_cast<std::size_t>(
          std::min<std::uint64_t>(kBatchNewBytes - data_.size(), instruction.head.size - done));
      append_instruction(instructions_, RecordHead{RecordKind::new_data, 0, piece}, base_);
      ++count_;
      const std::size_t at = data_.size();
      data_.resize(at + piece);
      for (std::size_t read = 0; read < piece;) {
        check_cancelled(cancel_);
        const std::size_t length = std::min(piece - read, kCopyBytes);
        read_exactly(target_, data_.data() + at + read, length, instruction.target_offset + done + read);
        read += length;
      }
      done += piece;
    }
  }

  // Writes what is left and the mark that ends the delta.
  void finish() {
    write_batch();
    std::vector<std::uint8_t> end;
    append_batch_head(end, BatchHead{});
    out_.write(end);
    out_.flush();
  }

 private:
  void make_room_for_instruction() {
    if (instructions_.size() + kMaxInstructionLength > kMaxInstructionBytes) write_batch();
  }

  void write_batch() {
    if (count_ == 0) return;
    check_cancelled(cancel_);
    compressor_.compress(instructions_, stored_instructions_);
    stored_data_.clear();
    if (!data_.empty()) compressor_.compress(data_, stored_data_);
    std::vector<std::uint8_t> head;
    append_batch_head(head, BatchHead{count_, data_.size(), instructions_.size(), stored_instructions_.size(),
                                      stored_data_.size()});
    out_.write(head);
    out_.write(stored_instructions_);
    if (!stored_data_.empty()) out_.write(stored_data_);
    instructions_.clear();
    data_.clear();
    count_ = 0;
  }

  Input& target_;
  ByteSink& out_;
  Compressor compressor_;
  const std::atomic<bool>* cancel_;
  CopyBase base_;
  std::uint64_t count_ = 0;
  std::vector<std::uint8_t> instructions_, data_, stored_instructions_, stored_data_;
};

}  // namespace

DeltaPlan plan_delta(Input& source, Input& target, std::int32_t block_size, const DiffOptions& options) {
  // The engine counts a closed source as empty; a delta needs its bytes.
  if (!source.is_open()) throw EngineError(source.open_error());
  if (!target.is_open()) throw EngineError(target.open_error());
  HashingInput hashed_source(source);
  HashingInput hashed_target(target);
  DiffOutcome outcome = compute_diff(hashed_source, hashed_target, block_size, options);
  if (outcome.error) {
    if (outcome.error->kind == ErrorKind::cancelled) throw Cancelled();
    throw EngineError(*outcome.error);
  }
  DeltaPlan plan;
  plan.header.block_size = static_cast<std::uint64_t>(outcome.block_size);
  plan.header.source_size = hashed_size(hashed_source);
  plan.header.source_sha256 = hashed_source.finish();
  plan.header.target_size = hashed_size(hashed_target);
  plan.header.target_sha256 = hashed_target.finish();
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

void write_delta(const DeltaPlan& plan, Input& source, Input& target, ByteSink& out, const WriteOptions& options,
                 const std::atomic<bool>* cancel) {
  if (options.version == kFormatVersion1) return write_version_1(plan, target, out, cancel);
  if (options.version != kFormatVersion2) throw std::invalid_argument("no such delta format version");
  if (options.level < kMinLevel || options.level > kMaxLevel) throw std::invalid_argument("compression level out of range");
  DeltaHeader header = plan.header;
  header.version = kFormatVersion2;
  std::vector<std::uint8_t> head;
  append_header(head, header);
  out.write(head);
  // Files with the same size and digest are the same bytes: one copy says
  // so, however the comparison tiled them.
  const bool identical = header.source_size == header.target_size && header.source_sha256 == header.target_sha256 &&
                         header.target_size > 0;
  const std::vector<DiffInfo> whole = {DiffInfo{0, header.target_size, 0}};
  DeltaPlanner planner(identical ? whole : plan.result.infos, source, header.source_size, target, cancel,
                       options.read_source);
  BatchWriter batches(target, out, options.level, cancel);
  while (const auto instruction = planner.next()) batches.add(*instruction);
  batches.finish();
}

}  // namespace varnick::delta
