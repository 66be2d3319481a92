// A stage's front-to-back read of an input, made on several threads at once
// where the input allows it: one thread copying from the page cache reads
// about 8 GB/s, a small share of what fifteen threads digest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "varnick/input.hpp"

namespace varnick {

class ThreadPool;

// As input.read_at(buffer, length, offset): the count delivered, fewer only
// at the end or on an error, which then sets input.read_failed(). With more
// than one thread, an input that reads_in_parallel() and a long read, the
// bytes come in pieces through read_shared on the pool; whatever those leave
// short is read by read_at, so that the end and errors are told apart as a
// plain read tells them.
std::size_t read_in_parallel(Input& input, std::uint8_t* buffer, std::size_t length, std::uint64_t offset,
                             ThreadPool& pool, unsigned threads);

// The same, its pieces run by `together(count, piece)`, which calls
// piece(i) for every i below count, on whichever threads it has, and
// returns once all have run: the scan's own threads, which stay with it
// from round to round.
using RunTogether = std::function<void(std::size_t, const std::function<void(std::size_t)>&)>;
std::size_t read_in_parallel(Input& input, std::uint8_t* buffer, std::size_t length, std::uint64_t offset,
                             unsigned threads, const RunTogether& together);

// A read in pieces of `piece` bytes through read_shared on the pool, each
// piece that came whole handed to `whole(i)` on the thread that read it,
// while its bytes are in that core's cache. `bytes` is the count delivered,
// as read_in_parallel's; `whole_pieces` the pieces from the first that came
// whole. A later piece may have been handed over too, then read again by
// read_at after a short one: what `whole` made of it is to be made again.
// Fewer than two pieces, or an input that cannot be read at once, are read
// as read_in_parallel reads them, no piece handed over.
struct PieceRead {
  std::size_t bytes;
  std::size_t whole_pieces;
};
PieceRead read_in_pieces(Input& input, std::uint8_t* buffer, std::size_t length, std::uint64_t offset,
                         std::size_t piece, ThreadPool& pool, unsigned threads,
                         const std::function<void(std::size_t)>& whole);

}  // namespace varnick
