// Inputs and sinks that let the call's watch look around as the delta
// layer's work goes through them: the phases that run no comparison (a
// source's SHA-256 checked, a target rebuilt, a delta written) have no
// checkpoint of their own, yet must stop on Ctrl-C within a fraction of a
// second. Plain C++: the watch takes the lock itself when it needs it.
#pragma once

#include <cerrno>
#include <cstdint>
#include <span>

#include "varnick/format/byte_stream.hpp"
#include "call_watch.hpp"
#include "varnick/format/delta_errors.hpp"
#include "varnick/input.hpp"

namespace varnick::python {

// Passes every read on to `inner`, which must be open.
class WatchedInput final : public Input {
 public:
  WatchedInput(Input& inner, CallWatch& watch) : inner_(inner), watch_(watch) { name_ = inner.name(); }

  std::uint64_t size_hint() const noexcept override { return inner_.size_hint(); }
  std::size_t read_at(void* buffer, std::size_t length, std::uint64_t offset) noexcept override {
    watch_.tick();
    const std::size_t n = inner_.read_at(buffer, length, offset);
    if (inner_.read_failed() && !read_failed()) set_read_failure(read_errno());
    return n;
  }
  std::size_t read_shared(void* buffer, std::size_t length, std::uint64_t offset) const noexcept override {
    return inner_.read_shared(buffer, length, offset);
  }
  bool shares_reads() const noexcept override { return inner_.shares_reads(); }
  bool reads_in_parallel() const noexcept override { return inner_.reads_in_parallel(); }

 private:
  int read_errno() const noexcept {
    try {
      return inner_.read_error().error_number;
    } catch (...) {
      return EIO;
    }
  }

  Input& inner_;
  CallWatch& watch_;
};

// Passes every write on to `inner`, checking the cancel flag before each;
// given a `total`, the bytes written are the progress reported.
class WatchedSink final : public delta::ByteSink {
 public:
  WatchedSink(delta::ByteSink& inner, CallWatch& watch) : inner_(inner), watch_(watch) {}
  WatchedSink(delta::ByteSink& inner, CallWatch& watch, std::uint64_t total)
      : inner_(inner), watch_(watch), total_(total), reports_(true) {}

  void write(std::span<const std::uint8_t> data) override {
    delta::check_cancelled(watch_.cancel());
    inner_.write(data);
    written_ += data.size();
    if (reports_) watch_.advance(written_, total_);
    watch_.tick();
  }
  void flush() override { inner_.flush(); }
  std::uint64_t written() const noexcept { return written_; }

 private:
  delta::ByteSink& inner_;
  CallWatch& watch_;
  std::uint64_t total_ = 0;
  bool reports_ = false;
  std::uint64_t written_ = 0;
};

}  // namespace varnick::python
