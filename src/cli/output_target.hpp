// What the writing commands share: an output named on the command line (a
// file replaced atomically, or standard output for '-'), refused when it is
// one of the inputs; inputs opened as cat opens them; and the check that an
// input did not change while it was read.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "varnick/files/atomic_output.hpp"
#include "varnick/files/descriptor_stream.hpp"
#include "varnick/files/file_identity.hpp"
#include "varnick/files/input_files.hpp"
#include "varnick/input.hpp"

namespace varnick::cli {

// The output `name` of a command that writes `what` ("a delta"): nothing for
// standard output ('-'), which must be open and neither a terminal nor one
// of `inputs`; else the plan of a file that is none of them, and that is
// not write-protected unless `force` (cp refuses such a file, mv asks).
std::optional<delta::OutputPlan> plan_output(const std::string& name, const char* what,
                                             const std::vector<delta::FileId>& inputs, bool force = false);

// Writes a command's output through `write`: to standard output when
// `plan` is empty, else to a temporary beside the planned file, which is
// renamed into place only once `write` has finished and `check` (that no
// input changed while it was read) has passed. Whatever either throws
// leaves no temporary and the existing file as it was.
void write_output(std::optional<delta::OutputPlan> plan, const std::vector<delta::FileId>& inputs,
                  const std::atomic<bool>* cancel, const std::function<void(delta::ByteSink&)>& write,
                  const std::function<void()>& check);

// The descriptor of a file to stream `what` ("a delta") in from: empty for
// standard input ("-"), which must be open and not a terminal, else `name`
// opened as delta::open_stream opens it.
delta::UniqueDescriptor open_stream(const std::string& name, const char* what, const std::atomic<bool>* cancel);

// Watching an input for changes is the delta layer's, shared with the
// Python module.
using delta::UnchangedCheck;

// What the delta layer reads for `file`, which reads some inputs twice
// (the comparison, then the new bytes and the copies' neighbours): `file`
// itself, or, where only reading tells the length (a /proc file, made anew
// at each read: /proc/self/status differs from one read to the next), its
// bytes read once into memory, so that the delta describes one reading of
// it. Such files hold kilobytes; one beyond kLargestHeld is read from the
// file as any other.
class ReadOnce {
 public:
  static constexpr std::size_t kLargestHeld = 64 << 20;

  // Throws EngineError when the read fails.
  explicit ReadOnce(FileInput& file);
  ReadOnce(const ReadOnce&) = delete;
  ReadOnce& operator=(const ReadOnce&) = delete;

  Input& input() noexcept { return held_ ? static_cast<Input&>(*held_) : file_; }

 private:
  FileInput& file_;
  std::vector<std::uint8_t> bytes_;
  std::optional<MemoryInput> held_;
};

}  // namespace varnick::cli
