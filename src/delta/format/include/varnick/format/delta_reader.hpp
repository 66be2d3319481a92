// Reads a delta front to back from any ByteSource, a pipe included, holding
// at most a buffer's worth of it: the header, then each record's head and its
// new bytes in pieces. Version 1's records are read as they lie in the file;
// version 2's batches are decompressed one at a time, instructions and new
// bytes, the latter against the batch's reference read from the source, so
// that what the reader holds (a batch and its reference, both of limited
// size) does not grow with the number of records. Every rule of the format
// is checked on the way (delta_codec.hpp, instruction_codec.hpp); a stream
// whose length is not known is never trusted to have one. Nothing is
// allocated by a size the delta declares beyond the format's limits.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include "varnick/format/byte_stream.hpp"
#include "varnick/format/delta_codec.hpp"
#include "varnick/format/delta_errors.hpp"
#include "varnick/format/instruction_codec.hpp"
#include "varnick/format/zstd_codec.hpp"

namespace varnick::delta {

class DeltaReader {
 public:
  // Reads and checks the header. Throws DeltaFormatError, FileProblem (a
  // failed read) or Cancelled.
  DeltaReader(ByteSource& source, const std::atomic<bool>* cancel = nullptr);

  const DeltaHeader& header() const noexcept { return header_; }

  // The source that version 2's references are read from, which must have
  // the header's size and digest (check_source) and outlive the reader; set
  // before the first next(). Without one, a reference reads as zeros: the
  // delta's structure is checked all the same, not its new bytes.
  void use_source(Input& source) noexcept { source_input_ = &source; }

  // The next record's head, checked against the header and the records
  // before it; after the last one, nothing (the end of the delta checked
  // too). New bytes left unread are skipped.
  std::optional<RecordHead> next();

  // Hands the current new-data record's bytes to `take(ByteSpan)`, piece by
  // piece; for a copy with differences (version 3), its difference bytes.
  template <typename Take>
  void read_data(Take&& take) {
    using Taker = std::remove_reference_t<Take>;
    read_data_with([](void* context, ByteSpan bytes) { (*static_cast<Taker*>(context))(bytes); }, &take);
  }

 private:
  using TakeBytes = void (*)(void*, ByteSpan);
  void read_data_with(TakeBytes take, void* context);

  // Makes at least `wanted` bytes available, or all that are left; false when
  // none are.
  bool refill(std::size_t wanted);
  ByteSpan available() const noexcept { return ByteSpan(buffer_.data() + at_, filled_ - at_); }
  void consume(std::size_t length) noexcept {
    at_ += length;
    offset_ += length;
  }
  std::optional<std::uint64_t> file_left() const noexcept;

  std::optional<RecordHead> next_record();
  std::optional<RecordHead> next_instruction();
  // Version 2: reads the next batch head and its instruction section,
  // checks every instruction of it, then decodes its new bytes; false at the
  // end of the delta.
  bool begin_batch();
  // Reads `out.size()` bytes of the delta into `out`; `what` names the
  // section for a file that ends inside it.
  void read_section(std::vector<std::uint8_t>& out, std::uint64_t length, const char* what);
  // Fills reference_ with the bytes of `ranges`, from the source or zeros.
  void read_reference(const std::vector<SourceRange>& ranges);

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

  // Version 2: the current batch.
  Input* source_input_ = nullptr;
  BatchHead batch_;
  std::uint64_t instructions_left_ = 0;
  std::vector<std::uint8_t> instructions_;  // the decompressed instruction section
  std::size_t instruction_at_ = 0;
  CopyBase base_;
  std::uint64_t data_frame_offset_ = 0;  // where the new-data section starts
  std::vector<std::uint8_t> stored_;     // a section as stored
  std::vector<std::uint8_t> reference_;  // the batch's reference, its ranges end to end
  std::vector<std::uint8_t> data_;       // the batch's new bytes
  std::size_t data_at_ = 0;              // the next not yet handed out
  std::vector<std::uint8_t> differences_;  // version 3: the batch's difference bytes
  SparseDifferences sparse_;               // as stored, decompressed
  std::size_t difference_at_ = 0;
  bool differences_left_ = false;  // data_left_ counts the current copy's difference bytes
  std::optional<Decompressor> instruction_decoder_, data_decoder_;
};

// Reads the whole delta and checks it without a source; returns its header.
DeltaHeader check_delta(ByteSource& source, const std::atomic<bool>* cancel = nullptr);

}  // namespace varnick::delta
