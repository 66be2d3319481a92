// Standard output with every write checked: a full disk, /dev/full or a
// closed pipe is trouble with the system's reason, never a silent success.
#pragma once

#include <string_view>

#include "descriptor_stream.hpp"

namespace varnick::cli {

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
