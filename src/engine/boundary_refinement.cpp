#include "boundary_refinement.hpp"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "input_file.hpp"

namespace varnick {

namespace {

struct RefinementFiles {
  InputFile& source;
  InputFile& target;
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

void refine_boundaries(DiffResult& result, const std::string& source_path,
                       const std::string& target_path, std::int32_t block_size) {
  if (result.infos.size() < 3) return;
  InputFile source(source_path);
  InputFile target(target_path);
  if (!source.is_open() || !target.is_open()) return;
  if (block_size < 0) throw std::length_error("block_size must not be negative.");

  const auto length = static_cast<std::uint32_t>(block_size);
  std::vector<std::uint8_t> source_bytes(length);
  std::vector<std::uint8_t> target_bytes(length);
  RefinementFiles files{source, target, source_bytes, target_bytes, length};

  // Each position sees the records as earlier positions left them: a new-data
  // record shrunk at its start by one match is seen shrunk by the next.
  auto previous = result.infos.begin();
  auto current = std::next(previous);
  for (auto next = std::next(current); next != result.infos.end(); ++previous, ++current, ++next) {
    if (current->is_new_data()) continue;
    if (previous->is_new_data()) extend_backward(files, *previous, *current);
    if (next->is_new_data()) extend_forward(files, *current, *next);
  }
}

}  // namespace varnick
