#include "delta_writer.hpp"

#include <algorithm>
#include <vector>

#include "delta_codec.hpp"
#include "delta_errors.hpp"
#include "hashing_input.hpp"

namespace varnick::delta {

namespace {

constexpr std::size_t kCopyBytes = 1 << 20;

FileProblem changed(const Input& input) {
  return FileProblem("", input.name(), " changed while it was read; no delta written");
}

// Reads `length` bytes at `offset` of `input` into `buffer`, or throws.
void read_exactly(Input& input, std::uint8_t* buffer, std::size_t length, std::uint64_t offset) {
  if (input.read_at(buffer, length, offset) == length) return;
  if (input.read_failed()) throw EngineError(input.read_error());
  throw changed(input);
}

// The input's size as hashed, once it is known that every byte was.
std::uint64_t hashed_size(const HashingInput& input) {
  if (input.read_failed()) throw EngineError(input.read_error());
  if (!input.read_to_end() || (input.size_hint() != 0 && input.hashed_bytes() != input.size_hint())) {
    throw changed(input);
  }
  return input.hashed_bytes();
}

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
    if (info.target_offset != covered || info.target_size == 0) throw changed(target);
    covered += info.target_size;
  }
  if (covered != plan.header.target_size) throw changed(target);
  plan.result = std::move(outcome.result);
  plan.stats = outcome.stats;
  return plan;
}

void write_delta(const DeltaPlan& plan, Input& target, ByteSink& out, const std::atomic<bool>* cancel) {
  std::vector<std::uint8_t> head;
  append_header(head, plan.header);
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

}  // namespace varnick::delta
