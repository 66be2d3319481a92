// varnick patch: check the delta and the source, rebuild the target beside
// OUTPUT and rename it into place once its SHA-256 is the recorded one
// (delta_patch.hpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "varnick/files/atomic_output.hpp"
#include "commands.hpp"
#include "varnick/files/delta_patch.hpp"
#include "varnick/files/descriptor_stream.hpp"
#include "exit_status.hpp"
#include "interruption.hpp"
#include "output_target.hpp"

namespace varnick::cli {

namespace {

// A format error names the delta it was found in.
[[noreturn]] void corrupt(const std::string& name, const delta::DeltaFormatError& error) {
  if (name == "-") throw delta::FileProblem(std::string("corrupt delta on standard input: ") + error.what(), "", "");
  throw delta::FileProblem("corrupt delta ", name, std::string(": ") + error.what());
}

}  // namespace

int run_patch(const CommandLine& line) {
  const std::atomic<bool>* cancel = InterruptionHandlers::cancel_flag();
  const std::string& delta_name = line.operands[1];
  const std::string& output_name = line.operands[2];
  if (output_name == "-") {
    throw delta::FileProblem(
        "refusing to write the target to standard output: it is released only once its SHA-256 is checked; "
        "name an OUTPUT file",
        "", "");
  }
  FileInput source(line.operands[0]);
  require_open(source);
  const delta::UniqueDescriptor owned_delta = open_stream(delta_name, "a delta", cancel);
  const int delta_fd = delta_name == "-" ? STDIN_FILENO : owned_delta.get();

  std::vector<delta::FileId> inputs = {identity_of(source, "the source")};
  if (auto id = delta::identify(delta_fd, "the delta")) inputs.push_back(std::move(*id));
  delta::OutputPlan plan = *plan_output(output_name, "the target", inputs, line.force);
  // A disk image's free space stays free.
  plan.sparse = true;

  delta::DescriptorSource stream(delta_fd, delta_name == "-" ? std::string() : delta_name, cancel);
  delta::FilePatchOutput output(std::move(plan), inputs, cancel);
  try {
    delta::apply_delta(source, stream, output, cancel);
  } catch (const delta::DeltaFormatError& error) {
    corrupt(delta_name, error);
  }
  return kSame;
}

}  // namespace varnick::cli
