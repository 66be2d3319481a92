// varnick delta: compare once, write the delta beside its name (or to
// standard output) and rename it into place, unless an input changed while
// it was read. From a signature, the source's bytes are not needed.
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "commands.hpp"
#include "varnick/making/delta_writer.hpp"
#include "varnick/files/descriptor_stream.hpp"
#include "exit_status.hpp"
#include "interruption.hpp"
#include "output_target.hpp"
#include "progress_line.hpp"
#include "signature_delta.hpp"

namespace varnick::cli {

namespace {

// Inputs of at most this many bytes together are read once into memory
// (ReadOnce), where the delta's matching reads them again and again, and
// their digests are computed beside the comparison: a 7.4 MB library's
// delta took 0.131 s against 0.141, a package's 7.7 MB data tar 0.230
// against 0.270 (medians of 15). Both held add what they hold to the peak,
// which for two 33 MB tar files went from 94 MB to 150, past the bound of
// twice the source and 64 MiB: from 16 MiB a side the files are read as
// they are needed.
constexpr std::uint64_t kHeldPair = 32 << 20;
// Threads for a pair held, when none were asked for: the comparison and the
// compression of a few batches keep no more busy. On the two pairs above,
// 4 threads against 15 took a fifth less processor time in the same time.
constexpr unsigned kHeldPairThreads = 4;

int run_delta_from_signature(const CommandLine& line) {
  const std::atomic<bool>* cancel = InterruptionHandlers::cancel_flag();
  const std::string& signature_name = *line.signature;
  FileInput target(line.operands[0]);
  require_open(target);
  const delta::UniqueDescriptor owned_signature = open_stream(signature_name, "a signature", cancel);
  const int signature_fd = signature_name == "-" ? STDIN_FILENO : owned_signature.get();
  std::vector<delta::FileId> inputs = {identity_of(target, "the target")};
  if (auto id = delta::identify(signature_fd, "the signature")) inputs.push_back(std::move(*id));
  std::optional<delta::OutputPlan> plan = plan_output(line.operands[1], "a delta", inputs, line.force);

  const bool from_standard_input = signature_name == "-";
  delta::DescriptorSource stream(signature_fd, from_standard_input ? std::string() : signature_name, cancel);
  const UnchangedCheck target_unchanged(target, "delta");
  ReadOnce target_bytes(target);
  delta::DeltaPlan made;
  try {
    signature::SignatureReader reader(stream, from_standard_input ? "standard input" : signature_name);
    const ProgressLine progress(!line.quiet);
    DiffOptions options;
    options.threads = line.threads;
    options.progress = progress.progress();
    options.cancel = cancel;
    made = signature::plan_delta(reader, target_bytes.input(), options);
  } catch (const signature::SignatureFormatError& error) {
    // Named here: the reader's message has only the offset.
    if (from_standard_input) {
      throw delta::FileProblem(std::string("corrupt signature on standard input: ") + error.what(), "", "");
    }
    throw delta::FileProblem("corrupt signature ", signature_name, std::string(": ") + error.what());
  }
  target_unchanged.check(made.header.target_size);

  write_output(
      std::move(plan), inputs, cancel,
      [&](delta::ByteSink& out) {
        signature::write_delta(made, target_bytes.input(), out, line.level, cancel, line.threads);
      },
      [&] { target_unchanged.check(made.header.target_size); });
  return kSame;
}

}  // namespace

int run_delta(const CommandLine& line) {
  if (line.signature) return run_delta_from_signature(line);
  const std::atomic<bool>* cancel = InterruptionHandlers::cancel_flag();
  FileInput source(line.operands[0]);
  FileInput target(line.operands[1]);
  require_open(source);
  require_open(target);
  const std::vector<delta::FileId> inputs = {identity_of(source, "the source"), identity_of(target, "the target")};
  // Refused before anything is read or written.
  std::optional<delta::OutputPlan> plan = plan_output(line.operands[2], "a delta", inputs, line.force);

  const UnchangedCheck source_unchanged(source, "delta"), target_unchanged(target, "delta");
  const std::uint64_t hold = source.size_hint() + target.size_hint() <= kHeldPair ? kHeldPair : 0;
  ReadOnce source_bytes(source, hold), target_bytes(target, hold);
  const auto source_held = source_bytes.held(), target_held = target_bytes.held();
  const unsigned threads = line.threads == 0 && source_held && target_held
                               ? std::min(kHeldPairThreads, threads_or_cpus(0))
                               : line.threads;
  delta::DeltaPlan made;
  {
    const ProgressLine progress(!line.quiet);
    DiffOptions options;
    options.threads = threads;
    options.progress = progress.progress();
    options.cancel = cancel;
    made = source_held && target_held
               ? delta::plan_delta(delta::HeldBytes{*source_held, source.name()},
                                   delta::HeldBytes{*target_held, target.name()}, line.block_size, options)
               : delta::plan_delta(source_bytes.input(), target_bytes.input(), line.block_size, options);
  }
  source_unchanged.check(made.header.source_size);
  target_unchanged.check(made.header.target_size);

  delta::WriteOptions options;
  options.level = line.level;
  options.version = static_cast<std::uint64_t>(line.format);
  options.threads = threads;
  write_output(
      std::move(plan), inputs, cancel,
      [&](delta::ByteSink& out) {
        delta::write_delta(made, &source_bytes.input(), target_bytes.input(), out, options, cancel);
      },
      // The new bytes and the copies' neighbours were read again: the inputs
      // must still be the files compared.
      [&] {
        source_unchanged.check(made.header.source_size);
        target_unchanged.check(made.header.target_size);
      });
  return kSame;
}

}  // namespace varnick::cli
