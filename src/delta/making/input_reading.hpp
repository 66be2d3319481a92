// Reading an input that was compared, when its bytes must be there: a short
// read means it failed or it changed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "varnick/format/delta_errors.hpp"
#include "varnick/input_window.hpp"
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

// The `length` bytes at `offset` of a window's input, or throws as
// read_exactly.
inline const std::uint8_t* read_exactly(InputWindow& window, std::uint64_t offset, std::size_t length) {
  const std::span<const std::uint8_t> bytes = window.view(offset, length);
  if (bytes.size() == length) return bytes.data();
  if (window.input().read_failed()) throw EngineError(window.input().read_error());
  throw changed_while_read(window.input());
}

}  // namespace varnick::delta
