// "scanning the target: 42% (215 of 512 MiB)" on a terminal's standard
// error while a large comparison runs; erased when it ends.
#pragma once

#include <cstdint>

#include "varnick/engine.hpp"

namespace varnick::cli {

class ProgressLine {
 public:
  // Shown only when `wanted`, standard error is a terminal and the target is
  // large enough for the line to be seen.
  explicit ProgressLine(bool wanted);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // For DiffOptions::progress; null when no line is wanted.
  const ScanProgress* progress() const noexcept { return wanted_ ? &progress_ : nullptr; }

 private:
  static void report(void* context, std::uint64_t done, std::uint64_t total);

  bool wanted_;
  bool shown_ = false;
  int last_percent_ = -1;
  ScanProgress progress_;
};

}  // namespace varnick::cli
