// varnick signature: read the source once, write its signature beside its
// name (or to standard output) and rename it into place, unless the source
// changed while it was read.
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "exit_status.hpp"
#include "fetch_block_size.hpp"
#include "interruption.hpp"
#include "messages.hpp"
#include "output_target.hpp"
#include "progress_line.hpp"
#include "signature_writer.hpp"

namespace varnick::cli {

namespace {

// A signature costs 22 bytes a block (10 to 22 for fetching): at a block
// length the user chose below that, it outgrows its source (5.9 GB for
// 256 MiB at length 1), which deserves a word before the disk fills. The
// default lengths keep it near a third of the source.
void warn_if_larger_than_source(const FileInput& source, std::int32_t block_size, bool for_fetch) {
  const std::uint64_t size = source.size_hint();
  if (block_size <= 0 || size == 0) return;
  const auto length = static_cast<std::uint32_t>(block_size);
  const std::size_t record =
      for_fetch ? signature::kBlockKeyBytes + signature::fetch_digest_bytes(size, length) : signature::kBlockBytes;
  const std::uint64_t signature_bytes =
      signature::kHeaderBytes + signature::kTrailerBytes + record * blocks_of(size, length);
  if (signature_bytes <= size) return;
  complain("warning: at block length " + std::to_string(block_size) + " the signature of '" +
           shown_name(source.name()) + "' takes " + std::to_string(signature_bytes) + " bytes, more than the " +
           std::to_string(size) + " of the source; a larger --block-size makes it smaller");
}

}  // namespace

int run_signature(const CommandLine& line) {
  const std::atomic<bool>* cancel = InterruptionHandlers::cancel_flag();
  FileInput source(line.operands[0]);
  require_open(source);
  const std::vector<delta::FileId> inputs = {identity_of(source, "the source")};
  std::optional<delta::OutputPlan> plan = plan_output(line.operands[1], "a signature", inputs, line.force);

  warn_if_larger_than_source(source, line.block_size, line.for_fetch);
  const UnchangedCheck source_unchanged(source, "signature");
  // For fetching: version 2, at the block length fetch wants unless one was
  // given. Otherwise version 1, whose whole digests keep a delta made from
  // it exact: a digest cut short could take a wrong block into a delta,
  // which only patch's SHA-256 would catch, after the delta was sent.
  const std::int32_t block_size = line.for_fetch && line.block_size == 0
                                      ? static_cast<std::int32_t>(signature::fetch_block_size(source.size_hint()))
                                      : line.block_size;
  const std::uint32_t version = line.for_fetch ? signature::kFetchFormatVersion : signature::kFormatVersion;
  const ProgressLine progress(!line.quiet);
  DiffOptions options;
  options.threads = line.threads;
  options.progress = progress.progress();
  options.cancel = cancel;
  std::uint64_t source_size = 0;
  write_output(
      std::move(plan), inputs, cancel,
      [&](delta::ByteSink& out) {
        source_size = signature::write_signature(source, block_size, out, options, version).header.source_size;
      },
      [&] { source_unchanged.check(source_size); });
  return kSame;
}

}  // namespace varnick::cli
