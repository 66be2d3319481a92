// Standard output with every write checked: a full disk, /dev/full or a
// closed pipe is trouble with the system's reason, never a silent success.
#pragma once

#include <string_view>

#include "varnick/files/descriptor_stream.hpp"

namespace varnick::cli {

// Gives each of standard input, output and error that is closed /dev/null,
// opened the wrong way round (a read of that input or a write of that
// output fails with EBADF, as on a closed descriptor), so that no file the
// command opens takes their numbers: a source opened as descriptor 1 would
// otherwise be standard output. Call first thing.
void hold_closed_standard_descriptors() noexcept;

// Whether `fd` (0, 1 or 2) was closed when the command started.
bool standard_descriptor_was_closed(int fd) noexcept;

class StandardOutput {
 public:
  StandardOutput();

  void print(std::string_view text) {
    sink_.write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // Writes out what is buffered; throws FileProblem when that fails.
  void finish() { sink_.flush(); }

  delta::ByteSink& sink() noexcept { return sink_; }

 private:
  delta::DescriptorSink sink_;
};

}  // namespace varnick::cli
