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

}  // namespace varnick
