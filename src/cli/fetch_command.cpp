// varnick fetch: update OUTPUT from a web server, with the blocks the seeds
// hold copied and the rest downloaded by range requests.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "commands.hpp"
#include "exit_status.hpp"
#include "interruption.hpp"
#include "messages.hpp"
#include "output_target.hpp"

#ifdef VARNICK_HAVE_FETCH
#include "curl_library.hpp"
#include "fetch.hpp"
#endif

namespace varnick::cli {

#ifdef VARNICK_HAVE_FETCH

namespace {

// "downloading: 42% (215 of 512 MiB)" on a terminal's standard error,
// redrawn when the percentage moves, erased at the end.
class FetchProgressLine {
 public:
  explicit FetchProgressLine(bool wanted) : wanted_(wanted && ::isatty(STDERR_FILENO)) {
    progress_.report = &FetchProgressLine::report;
    progress_.context = this;
  }
  ~FetchProgressLine() {
    if (shown_) std::fputs("\r\033[K", stderr);
  }
  FetchProgressLine(const FetchProgressLine&) = delete;
  FetchProgressLine& operator=(const FetchProgressLine&) = delete;

  const fetch::FetchProgress* progress() const noexcept { return wanted_ ? &progress_ : nullptr; }

 private:
  static void report(void* context, fetch::FetchStage stage, std::uint64_t done, std::uint64_t total) {
    auto* self = static_cast<FetchProgressLine*>(context);
    // Below 16 MiB a stage ends before a line would be worth seeing.
    if (total < (std::uint64_t{16} << 20)) return;
    const int percent = static_cast<int>(done >= total ? 100 : done * 100 / total);
    if (stage == self->stage_ && percent == self->percent_) return;
    self->stage_ = stage;
    self->percent_ = percent;
    self->shown_ = true;
    const char* what = stage == fetch::FetchStage::scanning      ? "scanning the seeds"
                       : stage == fetch::FetchStage::downloading ? "downloading"
                                                                 : "checking";
    std::fprintf(stderr, "\r\033[K%s: %3d%% (%llu of %llu MiB)", what, percent,
                 static_cast<unsigned long long>(done >> 20), static_cast<unsigned long long>(total >> 20));
    std::fflush(stderr);
  }

  bool wanted_;
  bool shown_ = false;
  fetch::FetchStage stage_ = fetch::FetchStage::scanning;
  int percent_ = -1;
  fetch::FetchProgress progress_;
};

}  // namespace

int run_fetch(const CommandLine& line) {
  // A command that opens libcurl at run time (the default, and the release
  // wheels; see curl_library.hpp) opens it only now: without it, one line
  // and nothing else.
  if (const std::string unavailable = fetch::curl_library_unavailable(); !unavailable.empty()) {
    complain(unavailable);
    return kTrouble;
  }
  // A write-protected OUTPUT is refused before anything is downloaded, as
  // patch refuses it; fetch() itself checks the rest (not a regular file,
  // one of the seeds). "-" is a file's name here, never standard output.
  if (!line.force) plan_output(line.operands[1] == "-" ? "./-" : line.operands[1], "the output", {}, false);
  fetch::FetchOptions options;
  options.url = line.operands[0];
  options.output_path = line.operands[1];
  options.signature = line.signature;
  options.seeds = line.seeds;
  options.connections = line.connections;
  options.connect_timeout_seconds = line.timeout;
  options.stall_timeout_seconds = line.timeout;
  options.retries = line.retries;
  options.threads = line.threads;
  options.cancel = InterruptionHandlers::cancel_flag();
  fetch::FetchSummary summary;
  {
    const FetchProgressLine progress(!line.quiet);
    options.progress = progress.progress();
    summary = fetch::fetch(options);
  }
  if (!line.quiet) {
    std::printf("%s: %llu bytes, %llu found locally, %llu downloaded in %llu requests (signature %llu bytes)\n",
                shown_name(line.operands[1]).c_str(), static_cast<unsigned long long>(summary.size),
                static_cast<unsigned long long>(summary.local_bytes),
                static_cast<unsigned long long>(summary.downloaded_bytes),
                static_cast<unsigned long long>(summary.requests),
                static_cast<unsigned long long>(summary.signature_bytes));
  }
  return kSame;
}

#else

int run_fetch(const CommandLine&) {
  complain("this varnick was built without fetch (it needs libcurl)");
  return kTrouble;
}

#endif

}  // namespace varnick::cli
