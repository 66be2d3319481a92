#include "progress_line.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace varnick::cli {

namespace {

// Below this a comparison ends before a progress line would be worth seeing.
constexpr std::uint64_t kProgressThreshold = std::uint64_t{64} << 20;

}  // namespace

ProgressLine::ProgressLine(bool wanted) : wanted_(wanted && ::isatty(STDERR_FILENO)) {
  progress_.report = &ProgressLine::report;
  progress_.context = this;
}

ProgressLine::~ProgressLine() {
  if (shown_) std::fputs("\r\033[K", stderr);
}

void ProgressLine::report(void* context, std::uint64_t done, std::uint64_t total) {
  auto* self = static_cast<ProgressLine*>(context);
  if (total < kProgressThreshold) return;
  const int percent = static_cast<int>(std::min<std::uint64_t>(100, done * 100 / total));
  if (percent == self->last_percent_) return;
  self->last_percent_ = percent;
  self->shown_ = true;
  std::fprintf(stderr, "\rscanning the target: %3d%% (%llu of %llu MiB)", percent,
               static_cast<unsigned long long>(done >> 20), static_cast<unsigned long long>(total >> 20));
  std::fflush(stderr);
}

}  // namespace varnick::cli
