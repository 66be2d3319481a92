// The fetched file as it is put together: a temporary beside the output
// (delta::AtomicOutput), sized up front and written by offset, from the
// seeds' blocks and the downloaded ranges in whatever order they come, then
// read back once to check its SHA-256 before it is renamed into place.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "atomic_output.hpp"
#include "range_plan.hpp"
#include "sha256.hpp"
#include "varnick/input.hpp"

namespace varnick::fetch {

class OutputAssembly {
 public:
  // Creates the temporary for `plan`, `size` bytes long (a hole until
  // written). Throws delta::FileProblem.
  OutputAssembly(delta::OutputPlan plan, std::span<const delta::FileId> inputs, std::uint64_t size,
                 const std::atomic<bool>* cancel);

  // Writes `bytes` at `offset`; safe to call from several threads for
  // disjoint ranges. Throws delta::FileProblem.
  void place(std::uint64_t offset, std::span<const std::uint8_t> bytes);

  // Copies each of `copies` from seeds[copy.seed], on up to `threads`
  // threads, until done or `abandon` is raised. Throws delta::FileProblem
  // when a seed read comes up short (it changed), delta::Cancelled.
  void copy(std::span<const LocalCopy> copies, std::span<FileInput* const> seeds, unsigned threads,
            const std::atomic<bool>& abandon);

  // The SHA-256 of the temporary's `size` bytes, reading it back front to
  // back; `progress` (may be empty) is told the bytes done.
  delta::Sha256Digest digest(void (*progress)(void*, std::uint64_t), void* context);

  // Renames the temporary into place (delta::AtomicOutput::commit).
  void commit() { out_.commit(); }

 private:
  delta::AtomicOutput out_;
  std::uint64_t size_;
  const std::atomic<bool>* cancel_;
};

}  // namespace varnick::fetch
