// Applying a delta from a stream, in the order that keeps files safe: the
// delta's structure (a version 1 delta that can be read twice is checked
// whole first), then the source's size and SHA-256, and only then is the
// output opened and the target rebuilt into it. The command and the Python
// module both come through here.
#pragma once

#include <atomic>
#include <optional>
#include <vector>

#include "varnick/files/atomic_output.hpp"
#include "varnick/format/byte_stream.hpp"
#include "varnick/format/delta_applier.hpp"
#include "varnick/format/delta_reader.hpp"

namespace varnick::delta {

// Where the rebuilt bytes go: opened once the source is accepted (so that a
// wrong source leaves no temporary behind), given the accepted header, and
// finished (committed) after the last byte checked.
class PatchOutput {
 public:
  virtual ~PatchOutput() = default;
  virtual ByteSink& open(const DeltaHeader& header) = 0;
  virtual void finish() = 0;
};

// A file replaced atomically (atomic_output.hpp), its temporary made by open().
class FilePatchOutput final : public PatchOutput {
 public:
  FilePatchOutput(OutputPlan plan, std::vector<FileId> inputs, const std::atomic<bool>* cancel)
      : plan_(std::move(plan)), inputs_(std::move(inputs)), cancel_(cancel) {}
  ByteSink& open(const DeltaHeader&) override { return file_.emplace(std::move(plan_), inputs_, cancel_); }
  void finish() override { file_->commit(); }

 private:
  OutputPlan plan_;
  std::vector<FileId> inputs_;
  const std::atomic<bool>* cancel_;
  std::optional<AtomicOutput> file_;
};

// Throws what DeltaReader, check_source and rebuild_target throw, and what
// `output` throws.
void apply_delta(Input& source, ByteSource& delta, PatchOutput& output, const std::atomic<bool>* cancel = nullptr);

}  // namespace varnick::delta
