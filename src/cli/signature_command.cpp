// varnick signature: read the source once, write its signature beside its
// name (or to standard output) and rename it into place, unless the source
// changed while it was read.
#include <unistd.h>

#include <optional>
#include <vector>

#include "commands.hpp"
#include "descriptor_stream.hpp"
#include "exit_status.hpp"
#include "interruption.hpp"
#include "output_target.hpp"
#include "progress_line.hpp"
#include "signature_writer.hpp"

namespace varnick::cli {

int run_signature(const CommandLine& line) {
  const std::atomic<bool>* cancel = InterruptionHandlers::cancel_flag();
  FileInput source(line.operands[0]);
  require_open(source);
  const std::vector<delta::FileId> inputs = {identity_of(source, "the source")};
  std::optional<delta::OutputPlan> plan = plan_output(line.operands[1], "a signature", inputs, line.force);

  const UnchangedCheck source_unchanged(source, "signature");
  const ProgressLine progress(!line.quiet);
  DiffOptions options;
  options.progress = progress.progress();
  options.cancel = cancel;
  if (!plan) {
    delta::DescriptorSink out(STDOUT_FILENO, "", cancel);
    const signature::SignatureSummary made = signature::write_signature(source, line.block_size, out, options);
    out.flush();
    source_unchanged.check(made.header.source_size);
    return kSame;
  }
  delta::AtomicOutput out(std::move(*plan), inputs, cancel);
  const signature::SignatureSummary made = signature::write_signature(source, line.block_size, out, options);
  source_unchanged.check(made.header.source_size);
  out.commit();
  return kSame;
}

}  // namespace varnick::cli
