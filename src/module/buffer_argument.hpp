// An argument read in place: any object that exports a contiguous buffer
// (bytes, bytearray, memoryview, mmap, array), held for the call so that its
// owner can neither free nor resize it meanwhile. Include after Python.h.
#pragma once

#include <cstdint>
#include <span>

// The buffer protocol joined the limited API in 3.11, but its functions and
// struct have been the same since 3.3 and every CPython exports them: the
// module, built for the 3.8 stable ABI, declares them itself.
#if defined(Py_LIMITED_API) && Py_LIMITED_API + 0 < 0x030B0000
extern "C" {
typedef struct {
  void* buf;
  PyObject* obj;
  Py_ssize_t len;
  Py_ssize_t itemsize;
  int readonly;
  int ndim;
  char* format;
  Py_ssize_t* shape;
  Py_ssize_t* strides;
  Py_ssize_t* suboffsets;
  void* internal;
} Py_buffer;
PyAPI_FUNC(int) PyObject_GetBuffer(PyObject* obj, Py_buffer* view, int flags);
PyAPI_FUNC(void) PyBuffer_Release(Py_buffer* view);
}
#define PyBUF_SIMPLE 0
#define PyBUF_WRITE 0x200
#endif

namespace varnick::python {

class BufferArgument {
 public:
  BufferArgument() noexcept = default;
  ~BufferArgument() {  // lock held
    if (held_) PyBuffer_Release(&view_);
  }
  BufferArgument(const BufferArgument&) = delete;
  BufferArgument& operator=(const BufferArgument&) = delete;

  // Lock held: takes `object`'s buffer. False with TypeError set for an
  // object that has none, ValueError for one that is not contiguous;
  // `name` is the argument's, for the message.
  bool take(PyObject* object, const char* name);

  std::span<const std::uint8_t> bytes() const noexcept {
    return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
  }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

}  // namespace varnick::python
