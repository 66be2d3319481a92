#include "boundary_refinement.hpp"

#include <algorithm>
#include <vector>

#include "failure.hpp"

namespace varnick {

namespace {

struct RefinementFiles {
  Input& source;
  Input& target;
  std::vector<std::uint8_t>& source_bytes;
  std::vector<std::uint8_t>& target_bytes;
  std::uint32_t block_size;
};

// previous is new data, current a match: move the boundary back by the bytes
// right before it that agree, if a differing byte lies within the span read.
void extend_backward(RefinementFiles& files, DiffInfo& previous, DiffInfo& current) {
  const auto source_offset = static_cast<std::uint64_t>(current.source_offset);
  const auto n = static_cast<std::uint32_t>(std::min(
      {previous.target_size, std::uint64_t{files.block_size}, current.target_offset, source_offset}));
  if (n == 0) return;
  // The comparison starts at the boundary and walks away from it, so it needs
  // every byte of both reads: a short read leaves the boundary alone.
  if (files.target.read_at(files.target_bytes.data(), n, current.target_offset - n) != n) return;
  if (files.source.read_at(files.source_bytes.data(), n, source_offset - n) != n) return;
  for (std::uint32_t i = n; i-- > 0;) {
    if (files.source_bytes[i] != files.target_bytes[i]) {
      const std::uint64_t agreeing = n - 1 - i;
      previous.target_size -= agreeing;
      current.source_offset -= static_cast<std::int64_t>(agreeing);
      current.target_offset -= agreeing;
      current.target_size += agreeing;
      return;
    }
  }
}

// current a match, next new data: move the boundary forward by the bytes right
// after it that agree, if a differing byte lies within the bytes both reads
// delivered. The source read comes up short where the matched source range
// ends near the end of the source.
void extend_forward(RefinementFiles& files, DiffInfo& current, DiffInfo& next) {
  const auto m = static_cast<std::uint32_t>(std::min(next.target_size, std::uint64_t{files.block_size}));
  const std::size_t delivered =
      files.target.read_at(files.target_bytes.data(), m, current.target_offset + current.target_size);
  const std::size_t comparable = files.source.read_at(
      files.source_bytes.data(), delivered,
      static_cast<std::uint64_t>(current.source_offset) + current.target_size);
  for (std::size_t i = 0; i < comparable; ++i) {
    if (files.source_bytes[i] != files.target_bytes[i]) {
      next.target_size -= i;
      next.target_offset += i;
      current.target_size += i;
      return;
    }
  }
}

}  // namespace

void refine_boundaries(DiffResult& result, Input& source, Input& target, std::uint32_t block_size,
                       const DiffOptions& options) {
  std::vector<DiffInfo>& infos = result.infos;
  if (infos.size() < 3 || !source.is_open() || !target.is_open()) return;

  std::vector<std::uint8_t> source_bytes(block_size);
  std::vector<std::uint8_t> target_bytes(block_size);
  RefinementFiles files{source, target, source_bytes, target_bytes, block_size};

  // Each position sees the records as earlier positions left them: a new-data
  // record shrunk at its start by one match is seen shrunk by the next.
  constexpr std::size_t kRecordsPerCheck = 4096;
  for (std::size_t i = 1; i + 1 < infos.size(); ++i) {
    if (i % kRecordsPerCheck == 0) check_cancelled(options);
    DiffInfo& current = infos[i];
    if (current.is_new_data()) continue;
    if (infos[i - 1].is_new_data()) extend_backward(files, infos[i - 1], current);
    if (infos[i + 1].is_new_data()) extend_forward(files, current, infos[i + 1]);
  }
}

}  // namespace varnick
