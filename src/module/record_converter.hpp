// The records of a comparison as the result's list of dictionaries. Include
// after Python.h.
//
// A long result (millions of records for repetitive files) is converted
// while the engine still works: the engine hands each batch of final records
// to take(), on its own thread and without the interpreter lock, and once
// enough of them wait, a thread of the converter's own takes the lock for a
// batch at a time and converts it, so that building the dictionaries
// overlaps the scan instead of following it. A short result is converted by
// the caller once the comparison ends, with no thread started.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "python_handles.hpp"
#include "varnick/engine.hpp"

namespace varnick::python {

// The integer of the last value asked for, made again only when the value
// changes: most records of a long result have the same size.
class LastInteger {
 public:
  PyObject* get(std::uint64_t value) {
    if (!object_ || value != value_) {
      object_ = OwnedRef(PyLong_FromUnsignedLongLong(value));
      value_ = value;
    }
    return object_.get();
  }

 private:
  OwnedRef object_;
  std::uint64_t value_ = 0;
};

class RecordConverter {
 public:
  // Lock held. The three record keys outlive the converter.
  RecordConverter(PyObject* target_offset, PyObject* target_size, PyObject* source_offset) noexcept
      : keys_{target_offset, target_size, source_offset} {}
  ~RecordConverter();  // lock held; the thread, if any, has stopped
  RecordConverter(const RecordConverter&) = delete;
  RecordConverter& operator=(const RecordConverter&) = delete;

  // Lock held: makes the list and the record template; false with the
  // interpreter's error set.
  // `threads` is the comparison's (DiffOptions::threads): with one, no
  // thread of its own is started either.
  bool prepare(unsigned threads);
  // For DiffOptions::records.
  const RecordSink* sink() const noexcept { return &sink_; }
  // Lock NOT held: lets the converting thread finish what is queued, and
  // waits for it.
  void stop() noexcept;
  // Lock held, after stop(): converts what is left and returns the list (a
  // new reference), or null with the interpreter's error set.
  PyObject* finish();

 private:
  static void take(void* context, const DiffInfo* records, std::size_t count);
  // The converting thread's loop.
  void run() noexcept;
  // Lock held: appends a dictionary per record; false with the error set.
  bool convert(const std::vector<DiffInfo>& batch);

  PyObject* const keys_[3];
  RecordSink sink_{&RecordConverter::take, this};
  OwnedRef list_;
  OwnedRef layout_;
  OwnedRef new_data_;
  LastInteger sizes_, sources_;

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::vector<DiffInfo>> queue_;  // guarded by mutex_
  std::size_t queued_records_ = 0;           // guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
  bool failed_ = false;  // a conversion ran out of memory; set by the thread
  bool may_thread_ = false;
  std::thread thread_;
};

}  // namespace varnick::python
