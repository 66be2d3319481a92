#include "signature_delta.hpp"

#include "delta_errors.hpp"
#include "hashing_input.hpp"

namespace varnick::signature {

namespace {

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
  delta::DeltaPlan plan = delta::plan_from_comparison(std::move(outcome), hashed);
  plan.header.source_size = signature.source_size();
  plan.header.source_sha256 = signature.finish();
  return plan;
}

void write_delta(const delta::DeltaPlan& plan, Input& target, delta::ByteSink& out, int level,
                 const std::atomic<bool>* cancel, unsigned threads) {
  AbsentSource source;
  delta::WriteOptions options;
  options.level = level;
  options.threads = threads;
  options.read_source = false;
  delta::write_delta(plan, source, target, out, options, cancel);
}

}  // namespace varnick::signature
