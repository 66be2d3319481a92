// varnick delta: compare once, write the delta beside its name (or to
// standard output) and rename it into place, unless an input changed while
// it was read. From a signature, the source's bytes are not needed.
#include <sys/stat.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <optional>
#include <vector>

#include "commands.hpp"
#include "varnick/making/delta_writer.hpp"
#include "varnick/files/descriptor_stream.hpp"
#include "varnick/files/held_file.hpp"
#include "exit_status.hpp"
#include "interruption.hpp"
#include "output_target.hpp"
#include "progress_line.hpp"
#include "signature_delta.hpp"

namespace varnick::cli {

namespace {

// Inputs of at most this many bytes together are read into memory as the
// comparison reads them (HeldFile), where the delta's matching reads them
// again and again. Both held add what they hold to the peak, which for two
// 33 MB tar files went from 94 MB to 150, past the bound of twice the
// source and 64 MiB: from 16 MiB a side the files are read as they are
// needed.
constexpr std::uint64_t kHeldPair = 32 << 20;
// Threads for a pair held, when none were asked for: the comparison and the
// compression of a few batches keep no more busy. On a 7.4 MB library and
// a 7.7 MB data tar, 4 threads against 15 took a fifth less processor time
// in the same time.
constexpr unsigned kHeldPairThreads = 4;

// Buffers of 128 KiB and more come from the system and go back to it when
// freed. glibc's allocator otherwise raises that threshold to the largest
// buffer freed so far, after which the comparison's and the batches'
// buffers of megabytes are carved from each thread's heap, where what is
// freed stays counted in the process's memory: the batches' workers, each
// on a heap of its own, kept some 10 MiB of them on a 32 MB SQLite pair,
// more or less as the threads' timing fell (peak over ten runs 111.6-112.9
// MiB against 101.2-103.0, its bound 125.5 MiB), in the same time.
void return_large_buffers() noexcept {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 128 << 10);
#endif
}

// Whether `file` is a regular file whose length its size tells.
bool has_length(const FileInput& file) {
  struct stat status;
  return ::fstat(file.descriptor(), &status) == 0 && S_ISREG(status.st_mode) &&
         !delta::length_known_only_by_reading(file);
}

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
  return_large_buffers();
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
  const bool hold = has_length(source) && has_length(target) && source.size_hint() + target.size_hint() <= kHeldPair;
  std::optional<delta::HeldFile> source_held, target_held;
  std::optional<ReadOnce> source_bytes, target_bytes;
  if (hold) {
    source_held.emplace(source);
    target_held.emplace(target);
  } else {
    source_bytes.emplace(source);
    target_bytes.emplace(target);
  }
  const unsigned threads = line.threads == 0 && hold ? std::min(kHeldPairThreads, threads_or_cpus(0)) : line.threads;
  delta::DeltaPlan made;
  {
    const ProgressLine progress(!line.quiet);
    DiffOptions options;
    options.threads = threads;
    options.progress = progress.progress();
    options.cancel = cancel;
    made = hold ? delta::plan_delta(*source_held, *target_held, line.block_size, options,
                                    [&] {
                                      return delta::HeldDigests{source_held->bytes().size(),
                                                                target_held->bytes().size(), source_held->sha256(),
                                                                target_held->sha256()};
                                    })
                : delta::plan_delta(source_bytes->input(), target_bytes->input(), line.block_size, options);
  }
  // Held, the inputs are read as the bytes they are: no cache of their
  // pages between them and the writer.
  std::optional<MemoryInput> source_memory, target_memory;
  if (hold) {
    source_memory.emplace(source_held->bytes(), source.name());
    target_memory.emplace(target_held->bytes(), target.name());
  }
  Input& source_input = hold ? static_cast<Input&>(*source_memory) : source_bytes->input();
  Input& target_input = hold ? static_cast<Input&>(*target_memory) : target_bytes->input();
  source_unchanged.check(made.header.source_size);
  target_unchanged.check(made.header.target_size);

  delta::WriteOptions options;
  options.level = line.level;
  options.version = static_cast<std::uint64_t>(line.format);
  options.threads = threads;
  write_output(
      std::move(plan), inputs, cancel,
      [&](delta::ByteSink& out) {
        delta::write_delta(made, &source_input, target_input, out, options, cancel);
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
