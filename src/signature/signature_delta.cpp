#include "signature_delta.hpp"

#include "delta_errors.hpp"
#include "hashing_input.hpp"

namespace varnick::signature {

namespace {

delta::FileProblem changed_while_read(const Input& target) {
  return delta::FileProblem("", target.name(), " changed while it was read; no delta written");
}

// Stands for the source in the writer, which is told not to read it.
class AbsentSource final : public Input {
 public:
  AbsentSource() { name_ = "<source>"; }
  std::uint64_t size_hint() const noexcept override { return 0; }
  std::size_t read_at(void*, std::size_t, std::uint64_t) noexcept override { return 0; }
};

}  // namespace

delta::DeltaPlan plan_delta(SignatureReader& signature, Input& target, const DiffOptions& options) {
  if (!target.is_open()) throw delta::EngineError(target.open_error());
  delta::HashingInput hashed(target);
  DiffOutcome outcome = compute_diff(signature, hashed, options);
  // What stopped the signature's blocks says more than the engine can.
  signature.rethrow_failure();
  if (outcome.error) {
    if (outcome.error->kind == ErrorKind::cancelled) throw delta::Cancelled();
    throw delta::EngineError(*outcome.error);
  }
  delta::DeltaPlan plan;
  plan.header.block_size = signature.block_size();
  plan.header.source_size = signature.source_size();
  plan.header.source_sha256 = signature.finish();
  if (hashed.read_failed()) throw delta::EngineError(hashed.read_error());
  if (!hashed.read_to_end() || (target.size_hint() != 0 && hashed.hashed_bytes() != target.size_hint())) {
    throw changed_while_read(target);
  }
  plan.header.target_size = hashed.hashed_bytes();
  plan.header.target_sha256 = hashed.finish();
  plan.header.record_count = outcome.result.infos.size();
  std::uint64_t covered = 0;
  for (const DiffInfo& info : outcome.result.infos) {
    if (info.target_offset != covered || info.target_size == 0) throw changed_while_read(target);
    covered += info.target_size;
  }
  if (covered != plan.header.target_size) throw changed_while_read(target);
  plan.result = std::move(outcome.result);
  plan.stats = outcome.stats;
  return plan;
}

void write_delta(const delta::DeltaPlan& plan, Input& target, delta::ByteSink& out, int level,
                 const std::atomic<bool>* cancel) {
  AbsentSource source;
  delta::WriteOptions options;
  options.level = level;
  options.read_source = false;
  delta::write_delta(plan, source, target, out, options, cancel);
}

}  // namespace varnick::signature
