// Reading an input that was compared, when its bytes must be there: a short
// read means it failed or it changed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "delta_errors.hpp"
#include "varnick/engine.hpp"

namespace varnick::delta {

inline FileProblem changed_while_read(const Input& input) {
  return FileProblem("", input.name(), " changed while it was read; no delta written");
}

// Reads `length` bytes at `offset` of `input` into `buffer`, or throws
// EngineError (a failed read) or FileProblem (it is shorter now).
inline void read_exactly(Input& input, std::uint8_t* buffer, std::size_t length, std::uint64_t offset) {
  if (input.read_at(buffer, length, offset) == length) return;
  if (input.read_failed()) throw EngineError(input.read_error());
  throw changed_while_read(input);
}

// An input's bytes read a window at a time, for a reader that asks for
// short pieces in about the order they lie: a piece inside the window costs
// a copy, not a read. The window holds `span` bytes from the first offset
// outside it that is asked for, or up to the input's `size`.
class ReadWindow {
 public:
  ReadWindow(Input& input, std::uint64_t size, std::size_t span) : input_(input), size_(size), span_(span) {}

  // The `length` bytes at `offset` (`length` at most the span), there until
  // the next call.
  const std::uint8_t* at(std::uint64_t offset, std::size_t length) {
    if (offset < begin_ || offset + length > end_) {
      const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(span_, size_ - std::min(offset, size_)));
      bytes_.resize(std::max(size, length));
      begin_ = end_ = offset;
      read_exactly(input_, bytes_.data(), bytes_.size(), offset);
      end_ = offset + bytes_.size();
    }
    return bytes_.data() + (offset - begin_);
  }

 private:
  Input& input_;
  std::uint64_t size_;
  std::size_t span_;
  std::uint64_t begin_ = 0, end_ = 0;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace varnick::delta
