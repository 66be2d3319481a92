#include "parallel_read.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "thread_pool.hpp"

namespace varnick {

namespace {

// Pieces of at least this many bytes, one per thread: a smaller piece costs
// more in handing out than it saves.
constexpr std::size_t kSmallestPiece = std::size_t{1} << 18;
constexpr std::size_t kMostPieces = 64;

// The `pieces` pieces of `piece` bytes run by `together`, each handed to
// `whole` (when given) once read whole; whatever they leave short is read by
// read_at.
PieceRead read_pieces(Input& input, std::uint8_t* buffer, std::size_t length, std::uint64_t offset, std::size_t piece,
                      std::size_t pieces, const RunTogether& together,
                      const std::function<void(std::size_t)>* whole) {
  // On the stack for as many pieces as read_in_parallel makes: a scan
  // reads on its own threads, where a failed allocation would be a
  // worker's exception, which under a tight address-space limit glibc
  // cannot give the thread-local state it needs.
  std::array<std::size_t, kMostPieces> on_stack;
  std::vector<std::size_t> on_heap(pieces > kMostPieces ? pieces : 0);
  std::size_t* const delivered = pieces > kMostPieces ? on_heap.data() : on_stack.data();
  const auto size_of = [&](std::size_t i) { return std::min(piece, length - i * piece); };
  together(pieces, [&](std::size_t i) {
    const std::size_t start = i * piece;
    delivered[i] = input.read_shared(buffer + start, size_of(i), offset + start);
    if (whole != nullptr && delivered[i] == size_of(i)) (*whole)(i);
  });
  // The bytes up to the first piece that came up short count; a plain read
  // takes over from there.
  PieceRead read{0, 0};
  for (; read.whole_pieces < pieces && delivered[read.whole_pieces] == size_of(read.whole_pieces); ++read.whole_pieces) {
    read.bytes += delivered[read.whole_pieces];
  }
  if (read.whole_pieces < pieces) read.bytes += delivered[read.whole_pieces];
  if (read.bytes < length) read.bytes += input.read_at(buffer + read.bytes, length - read.bytes, offset + read.bytes);
  return read;
}

RunTogether on_pool(ThreadPool& pool, unsigned threads) {
  return [&pool, threads](std::size_t count, const std::function<void(std::size_t)>& piece) {
    pool.for_each(count, threads, [&piece](std::size_t i) { piece(i); });
  };
}

}  // namespace

std::size_t read_in_parallel(Input& input, std::uint8_t* buffer, std::size_t length, std::uint64_t offset,
                             ThreadPool& pool, unsigned threads) {
  return read_in_parallel(input, buffer, length, offset, threads, on_pool(pool, threads));
}

std::size_t read_in_parallel(Input& input, std::uint8_t* buffer, std::size_t length, std::uint64_t offset,
                             unsigned threads, const RunTogether& together) {
  const std::size_t pieces = std::min<std::size_t>({threads, length / kSmallestPiece, kMostPieces});
  if (pieces < 2 || !input.reads_in_parallel()) return input.read_at(buffer, length, offset);
  return read_pieces(input, buffer, length, offset, (length + pieces - 1) / pieces, pieces, together, nullptr).bytes;
}

PieceRead read_in_pieces(Input& input, std::uint8_t* buffer, std::size_t length, std::uint64_t offset,
                         std::size_t piece, ThreadPool& pool, unsigned threads,
                         const std::function<void(std::size_t)>& whole) {
  const std::size_t pieces = (length + piece - 1) / piece;
  if (pieces < 2 || !input.reads_in_parallel()) {
    return PieceRead{read_in_parallel(input, buffer, length, offset, pool, threads), 0};
  }
  return read_pieces(input, buffer, length, offset, piece, pieces, on_pool(pool, threads), &whole);
}

}  // namespace varnick
