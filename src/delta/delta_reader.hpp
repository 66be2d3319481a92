// Reads a delta front to back from any ByteSource, a pipe included, holding
// at most a buffer's worth of it: the header, then each record's head and its
// new bytes in pieces. Every rule of the format is checked on the way
// (delta_codec.hpp); a stream whose length is not known is never trusted to
// have one. Nothing is allocated by a size the delta declares.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "byte_stream.hpp"
#include "delta_codec.hpp"
#include "delta_errors.hpp"

namespace varnick::delta {

class DeltaReader {
 public:
  // Reads and checks the header. Throws DeltaFormatError, FileProblem (a
  // failed read) or Cancelled.
  DeltaReader(ByteSource& source, const std::atomic<bool>* cancel = nullptr);

  const DeltaHeader& header() const noexcept { return header_; }

  // The next record's head, checked against the header and the records
  // before it; after the last one, nothing (the end of the delta checked
  // too). New bytes left unread are skipped.
  std::optional<RecordHead> next();

  // Hands the current new-data record's bytes to `take(ByteSpan)`, piece by
  // piece.
  template <typename Take>
  void read_data(Take&& take) {
    while (data_left_ > 0) {
      if (filled_ == at_ && !refill(1)) RecordChecker::data_ended(record_offset_);
      const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(data_left_, filled_ - at_));
      take(ByteSpan(buffer_.data() + at_, piece));
      consume(piece);
      data_left_ -= piece;
    }
  }

 private:
  // Makes at least `wanted` bytes available, or all that are left; false when
  // none are.
  bool refill(std::size_t wanted);
  ByteSpan available() const noexcept { return ByteSpan(buffer_.data() + at_, filled_ - at_); }
  void consume(std::size_t length) noexcept {
    at_ += length;
    offset_ += length;
  }

  ByteSource& source_;
  const std::atomic<bool>* cancel_;
  std::vector<std::uint8_t> buffer_;
  std::size_t at_ = 0;      // the next unread byte in buffer_
  std::size_t filled_ = 0;  // the end of what buffer_ holds
  bool ended_ = false;      // the source has no more bytes
  std::uint64_t offset_ = 0;  // the file offset of buffer_[at_]
  DeltaHeader header_;
  std::optional<RecordChecker> checker_;
  std::uint64_t records_read_ = 0;
  std::uint64_t record_offset_ = 0;  // where the current record starts
  std::uint64_t data_left_ = 0;      // its new bytes not yet read
  bool finished_ = false;
};

// Reads the whole delta and checks it without a source; returns its header.
DeltaHeader check_delta(ByteSource& source, const std::atomic<bool>* cancel = nullptr);

}  // namespace varnick::delta
