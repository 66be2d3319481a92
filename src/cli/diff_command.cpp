// varnick diff: compare, print the records' summary or JSON, and exit as cmp
// does: 0 for identical files, 1 for files that differ.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "commands.hpp"
#include "exit_status.hpp"
#include "interruption.hpp"
#include "progress_line.hpp"
#include "standard_output.hpp"

namespace varnick::cli {

namespace {

constexpr std::size_t kCompareBytes = 1 << 20;

// Byte for byte, as cmp compares: the records say which ranges match, not
// whether the files are the same (a repeated block may match elsewhere, and
// matches are found by digest).
bool identical(Input& source, Input& target, const std::atomic<bool>* cancel) {
  if (source.size_hint() != 0 && target.size_hint() != 0 && source.size_hint() != target.size_hint()) return false;
  std::vector<std::uint8_t> left(kCompareBytes), right(kCompareBytes);
  for (std::uint64_t offset = 0;; offset += kCompareBytes) {
    delta::check_cancelled(cancel);
    const std::size_t a = source.read_at(left.data(), left.size(), offset);
    if (source.read_failed()) throw delta::EngineError(source.read_error());
    const std::size_t b = target.read_at(right.data(), right.size(), offset);
    if (target.read_failed()) throw delta::EngineError(target.read_error());
    if (a != b || std::memcmp(left.data(), right.data(), a) != 0) return false;
    if (a < left.size()) return true;
  }
}

std::string format(const char* pattern, auto... values) {
  char line[256];
  const int n = std::snprintf(line, sizeof line, pattern, values...);
  return std::string(line, n > 0 ? std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1) : 0);
}

void print_json(StandardOutput& out, const DiffResult& result) {
  out.print(format("{\"state\": %d, \"infos\": [", static_cast<int>(diff_state(result))));
  const char* separator = "";
  for (const DiffInfo& info : result.infos) {
    out.print(format("%s{\"target_offset\": %" PRIu64 ", \"target_size\": %" PRIu64 ", \"source_offset\": %" PRId64
                     "}",
                     separator, info.target_offset, info.target_size, info.source_offset));
    separator = ", ";
  }
  out.print("]}\n");
}

void print_summary(StandardOutput& out, const DiffResult& result, std::int32_t block_size, double seconds) {
  static constexpr const char* kStates[] = {"same", "diff", "new"};
  std::uint64_t matches = 0, new_records = 0, reused = 0, fresh = 0;
  for (const DiffInfo& info : result.infos) {
    if (info.is_new_data()) {
      ++new_records;
      fresh += info.target_size;
    } else {
      ++matches;
      reused += info.target_size;
    }
  }
  const double share = reused + fresh == 0 ? 0.0 : 100.0 * double(reused) / double(reused + fresh);
  out.print(format("state: %s\n", kStates[static_cast<int>(diff_state(result))]));
  out.print(format("block length: %d\n", block_size));
  out.print(format("records: %" PRIu64 " match, %" PRIu64 " new data\n", matches, new_records));
  out.print(format("bytes: %" PRIu64 " reused (%.1f%%), %" PRIu64 " new\n", reused, share, fresh));
  out.print(format("elapsed: %.3f s\n", seconds));
}

}  // namespace

int run_diff(const CommandLine& line) {
  const std::atomic<bool>* cancel = InterruptionHandlers::cancel_flag();
  FileInput source(line.operands[0]);
  FileInput target(line.operands[1]);
  // The engine counts a source it cannot open as empty (the module's rule);
  // the command names the trouble instead.
  require_open(source);
  require_open(target);

  const auto started = std::chrono::steady_clock::now();
  DiffOutcome outcome;
  {
    const ProgressLine progress(!line.quiet);
    DiffOptions options;
    options.threads = line.threads;
    options.progress = progress.progress();
    options.cancel = cancel;
    outcome = compute_diff(source, target, line.block_size, options);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  delta::throw_if_failed(outcome.error);
  // The engine goes on past a failing source read with fewer matches; a
  // summary of part of a file is no answer here.
  if (source.read_failed()) throw delta::EngineError(source.read_error());
  const bool same = identical(source, target, cancel);

  StandardOutput out;
  if (line.json) {
    print_json(out, outcome.result);
  } else {
    print_summary(out, outcome.result, outcome.block_size, seconds);
  }
  out.finish();
  return same ? kSame : kDiffers;
}

}  // namespace varnick::cli
