#include "parallel_read.hpp"

#include <algorithm>

#include "thread_pool.hpp"

namespace varnick {

namespace {

// Pieces of at least this many bytes, one per thread: a smaller piece costs
// more in handing out than it saves.
constexpr std::size_t kSmallestPiece = std::size_t{1} << 18;
constexpr std::size_t kMostPieces = 64;

}  // namespace

std::size_t read_in_parallel(Input& input, std::uint8_t* buffer, std::size_t length, std::uint64_t offset,
                             ThreadPool& pool, unsigned threads) {
  return read_in_parallel(input, buffer, length, offset, threads,
                          [&](std::size_t count, const std::function<void(std::size_t)>& piece) {
                            pool.for_each(count, threads, [&piece](std::size_t i) { piece(i); });
                          });
}

std::size_t read_in_parallel(Input& input, std::uint8_t* buffer, std::size_t length, std::uint64_t offset,
                             unsigned threads, const RunTogether& together) {
  const std::size_t pieces = std::min<std::size_t>({threads, length / kSmallestPiece, kMostPieces});
  if (pieces < 2 || !input.reads_in_parallel()) return input.read_at(buffer, length, offset);
  const std::size_t piece = (length + pieces - 1) / pieces;
  std::size_t delivered[kMostPieces];
  together(pieces, [&](std::size_t i) {
    const std::size_t start = i * piece;
    const std::size_t size = std::min(piece, length - start);
    delivered[i] = input.read_shared(buffer + start, size, offset + start);
  });
  // The bytes up to the first piece that came up short count; a plain read
  // takes over from there.
  std::size_t n = 0;
  for (std::size_t i = 0; i < pieces; ++i) {
    n += delivered[i];
    if (delivered[i] < std::min(piece, length - i * piece)) break;
  }
  if (n < length) n += input.read_at(buffer + n, length - n, offset + n);
  return n;
}

}  // namespace varnick
