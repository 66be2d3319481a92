#include "signature_delta.hpp"

#include "varnick/format/delta_errors.hpp"
#include "varnick/making/hashing_input.hpp"

namespace varnick::signature {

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
  delta::WriteOptions options;
  options.level = level;
  options.threads = threads;
  delta::write_delta(plan, nullptr, target, out, options, cancel);
}

}  // namespace varnick::signature
