// varnick delta: compare once, write the delta beside its name (or to
// standard output) and rename it into place, unless an input changed while
// it was read.
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "atomic_output.hpp"
#include "commands.hpp"
#include "delta_writer.hpp"
#include "descriptor_stream.hpp"
#include "exit_status.hpp"
#include "interruption.hpp"
#include "progress_line.hpp"

namespace varnick::cli {

namespace {

// An input as it was when the command began: a change to its contents, its
// size or its identity changes the stamp.
class UnchangedCheck {
 public:
  explicit UnchangedCheck(const FileInput& input) : input_(input), before_(input.stamp()) {}

  // Throws unless the input still has the stamp it had and `size` bytes.
  void check(std::uint64_t size) const {
    const auto now = input_.stamp();
    if (!before_ || now != before_ || now->size != size) {
      throw delta::FileProblem("", input_.name(), " changed while it was read; no delta written");
    }
  }

 private:
  const FileInput& input_;
  std::optional<FileInput::Stamp> before_;
};

}  // namespace

int run_delta(const CommandLine& line) {
  const std::atomic<bool>* cancel = InterruptionHandlers::cancel_flag();
  FileInput source(line.operands[0]);
  FileInput target(line.operands[1]);
  require_open(source);
  require_open(target);
  const std::vector<delta::FileId> inputs = {identity_of(source, "the source"), identity_of(target, "the target")};

  // Refused before anything is read or written.
  const std::string& name = line.operands[2];
  const bool to_standard_output = name == "-";
  std::optional<delta::OutputPlan> plan;
  if (to_standard_output) {
    if (::isatty(STDOUT_FILENO)) {
      throw delta::FileProblem("refusing to write a delta to a terminal; redirect standard output", "", "");
    }
    struct stat status;
    if (::fstat(STDOUT_FILENO, &status) == 0) {
      for (const delta::FileId& input : inputs) {
        if (input.same_file(status)) {
          throw delta::FileProblem("refusing to write standard output: it is the same file as " + input.role, "",
                                   "");
        }
      }
    }
  } else {
    plan = delta::plan_output(name, inputs);
  }

  const UnchangedCheck source_unchanged(source), target_unchanged(target);
  delta::DeltaPlan made;
  {
    const ProgressLine progress(!line.quiet);
    DiffOptions options;
    options.progress = progress.progress();
    options.cancel = cancel;
    made = delta::plan_delta(source, target, line.block_size, options);
  }
  source_unchanged.check(made.header.source_size);
  target_unchanged.check(made.header.target_size);

  delta::WriteOptions options;
  options.level = line.level;
  if (to_standard_output) {
    delta::DescriptorSink out(STDOUT_FILENO, "", cancel);
    delta::write_delta(made, source, target, out, options, cancel);
    source_unchanged.check(made.header.source_size);
    target_unchanged.check(made.header.target_size);
    return kSame;
  }
  delta::AtomicOutput out(std::move(*plan), inputs, cancel);
  delta::write_delta(made, source, target, out, options, cancel);
  // The new data was read again: the target must still be the file compared.
  source_unchanged.check(made.header.source_size);
  target_unchanged.check(made.header.target_size);
  out.commit();
  return kSame;
}

}  // namespace varnick::cli
