#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "bytes_output.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "delta_errors.hpp"

namespace varnick::python {

void PieceSink::write(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    if (pieces_.empty() || pieces_.back().size() == kPiece) {
      pieces_.emplace_back();
      pieces_.back().reserve(kPiece);
    }
    std::vector<std::uint8_t>& piece = pieces_.back();
    const std::size_t n = std::min(data.size(), kPiece - piece.size());
    piece.insert(piece.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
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
    for (std::vector<std::uint8_t>& piece : pieces_) {
      if (!piece.empty()) std::memcpy(out, piece.data(), piece.size());
      out += piece.size();
      std::vector<std::uint8_t>().swap(piece);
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
