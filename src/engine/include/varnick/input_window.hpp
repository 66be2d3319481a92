// An input's bytes read a window at a time, for a reader that asks for many
// short pieces in about the order they lie: a piece inside the window costs
// a copy, not a system call.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "varnick/input.hpp"

namespace varnick {

class InputWindow {
 public:
  InputWindow(Input& input, std::size_t span) : input_(input), span_(span) {}

  // The bytes at `offset`: the `length` asked for (at most the span), fewer
  // at the end or on an error; there until the next call. A piece outside
  // the window refills it from `offset` on.
  std::span<const std::uint8_t> view(std::uint64_t offset, std::size_t length) {
    if (offset < begin_ || offset - begin_ + length > filled_) {
      bytes_.resize(std::max(span_, length));
      begin_ = offset;
      filled_ = input_.read_at(bytes_.data(), bytes_.size(), offset);
    }
    const auto from = static_cast<std::size_t>(offset - begin_);
    return {bytes_.data() + from, std::min(length, filled_ - from)};
  }

  // As input.read_at(buffer, length, offset): the bytes delivered, fewer at
  // the end or on an error. A piece longer than a quarter of the window is
  // read as it is asked.
  std::size_t read_at(std::uint8_t* buffer, std::size_t length, std::uint64_t offset) {
    if (length > span_ / 4) return input_.read_at(buffer, length, offset);
    const std::span<const std::uint8_t> bytes = view(offset, length);
    std::copy(bytes.begin(), bytes.end(), buffer);
    return bytes.size();
  }

  Input& input() const noexcept { return input_; }

 private:
  Input& input_;
  std::size_t span_;
  std::uint64_t begin_ = 0;
  std::size_t filled_ = 0;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace varnick
