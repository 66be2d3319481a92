// The delta file: a self-contained description of a target as copies from a
// source and new bytes, with the sizes and SHA-256 digests of both files so
// that a rebuild can be checked. The format is documented in
// docs/delta-format.md and is a stable interface.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "diff_types.hpp"
#include "sha256.hpp"

namespace varnick::delta {

inline constexpr char kMagic[8] = {'V', 'N', 'K', 'D', 'E', 'L', 'T', 'A'};
inline constexpr std::uint64_t kFormatVersion = 1;

struct DeltaHeader {
  std::uint64_t version = kFormatVersion;
  std::uint64_t block_size = 0;
  std::uint64_t source_size = 0;
  Sha256Digest source_sha256{};
  std::uint64_t target_size = 0;
  Sha256Digest target_sha256{};
  std::uint64_t record_count = 0;
};

// A delta file that breaks the format. what() names the problem and the
// byte offset at which it was found.
class DeltaFormatError : public std::runtime_error {
 public:
  DeltaFormatError(const std::string& problem, std::uint64_t offset)
      : std::runtime_error(problem + " at byte " + std::to_string(offset)), offset_(offset) {}
  std::uint64_t offset() const noexcept { return offset_; }

 private:
  std::uint64_t offset_;
};

// Any other failure: a file that cannot be read or written, a source that
// is not the one the delta was made from, files that changed meanwhile.
class DeltaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes to `delta_path` a delta that rebuilds the target at `target_path`
// from the source at `source_path`, using the records of `result` (which
// must describe these two files). The file appears complete or not at all:
// it is written beside its final name and renamed into place. Throws
// DeltaError when a file cannot be read or written, or when the files no
// longer agree with the records.
void write_delta(const std::string& source_path, const std::string& target_path, const DiffResult& result,
                 std::int32_t block_size, const std::string& delta_path);

// Reads the whole delta at `delta_path` and checks its structure without a
// source: magic, version, varints, record kinds and sizes, copies inside the
// declared source, sizes adding up to the declared target, no trailing
// bytes. Returns the header. Throws DeltaFormatError or DeltaError. Never
// allocates by any size the file declares.
DeltaHeader check_delta(const std::string& delta_path);

// Rebuilds the target from the source at `source_path` and the delta into
// `output_path`. Before writing anything it checks the delta's structure and
// that the source has the recorded size and SHA-256; the rebuilt file is
// written beside `output_path` and renamed into place only once its size and
// SHA-256 equal the recorded ones, so `output_path` is either the exact
// target or untouched. Refuses an output that is the source or the delta.
// Throws DeltaFormatError or DeltaError.
void apply_delta(const std::string& source_path, const std::string& delta_path, const std::string& output_path);

}  // namespace varnick::delta
