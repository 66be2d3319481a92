// The bytes objects the in-memory functions return, made without holding a
// second copy of them: a delta or signature of unknown length is gathered in
// pieces and moved into the result piece by piece, each freed once copied
// (the result's pages are the system's until written, so that resident
// memory holds the output once, not twice); a patch's target, whose length
// the delta declares, is written straight into its bytes object. Include
// after Python.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "varnick/format/byte_stream.hpp"
#include "call_watch.hpp"
#include "varnick/files/delta_patch.hpp"
#include "python_handles.hpp"
#include "watched_io.hpp"

namespace varnick::python {

class PieceSink final : public delta::ByteSink {
 public:
  static constexpr std::size_t kPiece = std::size_t{4} << 20;

  void write(std::span<const std::uint8_t> data) override;
  // Lock held: the bytes written, as one bytes object; the pieces are
  // freed on the way. Null with MemoryError set.
  PyObject* take_bytes();

 private:
  // Mapped rather than allocated: the allocator keeps freed pieces of this
  // size for itself (its mmap threshold rises to them), so that they would
  // stay resident beside the result.
  class Piece {
   public:
    Piece();  // throws std::bad_alloc
    ~Piece();
    Piece(Piece&& other) noexcept : used(other.used), data_(std::exchange(other.data_, nullptr)) {}
    Piece(const Piece&) = delete;
    Piece& operator=(const Piece&) = delete;
    Piece& operator=(Piece&&) = delete;
    std::uint8_t* data() const noexcept { return data_; }
    std::size_t used = 0;

   private:
    std::uint8_t* data_;
  };

  std::vector<Piece> pieces_;
  std::uint64_t size_ = 0;
};

// The rebuilt target of patch(): a bytes object of the recorded size, made
// once the source is accepted and filled in place. No other object sees it
// until it is complete, so it is written without the lock.
class BytesOutput final : public delta::PatchOutput, public delta::ByteSink {
 public:
  explicit BytesOutput(CallWatch& watch) : watch_(watch) {}

  delta::ByteSink& open(const delta::DeltaHeader& header) override;
  void finish() override;
  void write(std::span<const std::uint8_t> data) override;
  // Lock held: the result, once the work has succeeded.
  PyObject* release() { return bytes_.release(); }

 private:
  CallWatch& watch_;
  OwnedRef bytes_;
  char* data_ = nullptr;
  std::size_t size_ = 0, at_ = 0;
  std::optional<WatchedSink> sink_;
};

}  // namespace varnick::python
