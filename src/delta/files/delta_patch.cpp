#include "varnick/files/delta_patch.hpp"

#include <pthread.h>
#include <signal.h>

#include <exception>
#include <thread>

#include "varnick/format/background_sha256.hpp"

namespace varnick::delta {

namespace {

// The source's check on a thread of its own, started at once. It takes no
// signals: they stay with the caller's thread, whose waiting calls they
// must interrupt.
class SourceCheck {
 public:
  SourceCheck(const Input& source, const DeltaHeader& header, const std::atomic<bool>* cancel) {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    try {
      thread_.emplace([this, &source, &header, cancel] {
        try {
          matches_ = source_matches(source, header, cancel);
        } catch (...) {
          failure_ = std::current_exception();
        }
      });
    } catch (...) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  ~SourceCheck() { wait(); }
  SourceCheck(const SourceCheck&) = delete;
  SourceCheck& operator=(const SourceCheck&) = delete;

  bool started() const noexcept { return thread_.has_value(); }
  void wait() noexcept {
    if (thread_ && thread_->joinable()) thread_->join();
  }
  // After wait(): whether the source matched; rethrows what the check threw.
  bool matches() const {
    if (failure_) std::rethrow_exception(failure_);
    return matches_;
  }

 private:
  bool matches_ = false;
  std::exception_ptr failure_;
  std::optional<std::thread> thread_;
};

}  // namespace

void apply_delta(Input& source, ByteSource& delta, PatchOutput& output, const std::atomic<bool>* cancel) {
  // A version 1 delta that can be read twice is checked whole before the
  // source is read. Version 2 and streams are checked as they stream into
  // the output (version 2 a batch at a time, each batch's instructions all
  // checked before any of its bytes are written).
  if (delta.size()) {
    const bool version_1 = DeltaReader(delta, cancel).header().version == kFormatVersion1;
    delta.rewind();
    if (version_1) {
      check_delta(delta, cancel);
      delta.rewind();
    }
  }
  DeltaReader reader(delta, cancel);
  const DeltaHeader& header = reader.header();
  // An output that shows nothing before finish() may be written while the
  // source's SHA-256 is checked on another thread: 512 MiB rebuilt from
  // 40 KB took 1.1 s with the check first, 0.6 s beside it. A source of
  // another size is refused before anything is written all the same.
  const bool beside = output.shows_nothing_until_finished() && header.source_size >= kPatchHashOnAThreadFrom &&
                      source.is_open() && source.shares_reads() && source.size_hint() == header.source_size;
  std::optional<SourceCheck> check;
  if (beside) check.emplace(source, header, cancel);
  if (!check || !check->started()) {
    check_source(source, header, cancel);
    ByteSink& out = output.open(header);
    rebuild_target(source, reader, out, cancel);
    output.finish();
    return;
  }
  std::exception_ptr failure;
  try {
    ByteSink& out = output.open(header);
    rebuild_target(source, reader, out, cancel);
  } catch (...) {
    failure = std::current_exception();
  }
  // A wrong source is the reason to give, whatever the rebuild ran into.
  check->wait();
  if (!check->matches()) check_source(source, header, cancel);
  if (failure) std::rethrow_exception(failure);
  output.finish();
}

}  // namespace varnick::delta
