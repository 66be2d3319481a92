#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "bytes_output.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "varnick/format/delta_errors.hpp"

namespace varnick::python {

PieceSink::Piece::Piece() {
  void* mapped = ::mmap(nullptr, kPiece, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<std::uint8_t*>(mapped);
}

PieceSink::Piece::~Piece() {
  if (data_ != nullptr) ::munmap(data_, kPiece);
}

void PieceSink::write(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    if (pieces_.empty() || pieces_.back().used == kPiece) pieces_.emplace_back();
    Piece& piece = pieces_.back();
    const std::size_t n = std::min(data.size(), kPiece - piece.used);
    std::memcpy(piece.data() + piece.used, data.data(), n);
    piece.used += n;
    data = data.subspan(n);
    size_ += n;
  }
}

PyObject* PieceSink::take_bytes() {
  if (size_ > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
  OwnedRef bytes(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size_)));
  if (!bytes) return nullptr;
  char* out = PyBytes_AsString(bytes.get());
  if (out == nullptr) return nullptr;
  {
    // Only this call knows the object yet.
    ReleasedLock unlocked;
    for (Piece& piece : pieces_) {
      std::memcpy(out, piece.data(), piece.used);
      out += piece.used;
      Piece gone(std::move(piece));  // unmapped here
    }
  }
  pieces_.clear();
  return bytes.release();
}

delta::ByteSink& BytesOutput::open(const delta::DeltaHeader& header) {
  if (header.target_size > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) throw std::bad_alloc();
  const bool made = watch_.with_lock([&] {
    bytes_ = OwnedRef(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(header.target_size)));
    return bytes_ && (data_ = PyBytes_AsString(bytes_.get())) != nullptr;
  });
  if (!made) throw delta::Cancelled();
  size_ = static_cast<std::size_t>(header.target_size);
  return sink_.emplace(*this, watch_);
}

void BytesOutput::finish() {
  // The reader checks the records against the header's size.
  if (at_ != size_) throw delta::RebuiltMismatch("the rebuilt target is shorter than the recorded size", "", "");
}

void BytesOutput::write(std::span<const std::uint8_t> data) {
  if (data.size() > size_ - at_) {
    throw delta::RebuiltMismatch("the rebuilt target is longer than the recorded size", "", "");
  }
  if (!data.empty()) std::memcpy(data_ + at_, data.data(), data.size());
  at_ += data.size();
}

}  // namespace varnick::python
