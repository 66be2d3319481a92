#include "delta_reader.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace varnick::delta {

namespace {

constexpr std::size_t kReadBuffer = 1 << 20;
constexpr std::size_t kStreamBuffer = 256 << 10;  // what a pipe holds, and then some
constexpr std::size_t kDataBuffer = 256 << 10;    // decoded new bytes at a time
static_assert(kStreamBuffer >= kMaxHeaderBytes && kStreamBuffer >= kMaxRecordHeadBytes &&
              kStreamBuffer >= kMaxBatchHeadBytes);

// Enough for the whole of a short delta, never more than kReadBuffer.
std::size_t buffer_length(std::optional<std::uint64_t> size) {
  if (!size) return kStreamBuffer;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(*size, kMaxHeaderBytes, kReadBuffer));
}

}  // namespace

DeltaReader::DeltaReader(ByteSource& source, const std::atomic<bool>* cancel)
    : source_(source), cancel_(cancel), buffer_(buffer_length(source.size())) {
  refill(kMaxHeaderBytes);
  const auto header = decode_header(available(), source_.size());
  header_ = header.value;
  consume(header.length);
  // Version 2's new bytes are not in the file as such: no rule of the
  // checker's needs the file's length.
  const bool inline_records = header_.version == kFormatVersion1;
  checker_.emplace(header_, inline_records ? source_.size() : std::nullopt);
}

bool DeltaReader::refill(std::size_t wanted) {
  if (filled_ - at_ >= wanted) return true;
  // Keep what is left at the front, then read behind it.
  std::memmove(buffer_.data(), buffer_.data() + at_, filled_ - at_);
  filled_ -= at_;
  at_ = 0;
  while (!ended_ && filled_ < wanted) {
    check_cancelled(cancel_);
    const std::size_t n = source_.read(buffer_.data() + filled_, buffer_.size() - filled_);
    if (n == 0) ended_ = true;
    filled_ += n;
  }
  return filled_ > at_;
}

std::optional<std::uint64_t> DeltaReader::file_left() const noexcept {
  const auto size = source_.size();
  if (!size) return std::nullopt;
  return *size > offset_ ? *size - offset_ : 0;
}

std::optional<RecordHead> DeltaReader::next() {
  if (finished_) return std::nullopt;
  read_data([](ByteSpan) {});
  return header_.version == kFormatVersion1 ? next_record() : next_instruction();
}

std::optional<RecordHead> DeltaReader::next_record() {
  if (records_read_ == header_.record_count) {
    checker_->finish(offset_, refill(1));
    finished_ = true;
    return std::nullopt;
  }
  refill(kMaxRecordHeadBytes);
  const auto head = decode_record_head(available(), offset_);
  record_offset_ = offset_;
  checker_->check(head.value, offset_, offset_ + head.length);
  consume(head.length);
  ++records_read_;
  data_left_ = head.value.kind == RecordKind::new_data ? head.value.size : 0;
  return head.value;
}

std::optional<RecordHead> DeltaReader::next_instruction() {
  while (instructions_left_ == 0) {
    if (in_batch_) end_batch();
    if (!begin_batch()) {
      checker_->finish(offset_, refill(1));
      finished_ = true;
      return std::nullopt;
    }
  }
  // Checked whole when the batch began.
  const auto instruction = decode_instruction(ByteSpan(instructions_).subspan(instruction_at_), base_);
  instruction_at_ += instruction.length;
  --instructions_left_;
  ++records_read_;
  record_offset_ = data_frame_offset_;
  data_left_ = instruction.value.kind == RecordKind::new_data ? instruction.value.size : 0;
  return instruction.value;
}

bool DeltaReader::begin_batch() {
  const std::uint64_t head_offset = offset_;
  refill(kMaxBatchHeadBytes);
  const auto head = decode_batch_head(available(), offset_, file_left());
  consume(head.length);
  if (head.value.instruction_count == 0) return false;
  batch_ = head.value;

  // The instruction section, whole: a limited size (decode_batch_head).
  const std::uint64_t frame_offset = offset_;
  std::vector<std::uint8_t> stored(static_cast<std::size_t>(batch_.instruction_frame_bytes));
  for (std::size_t got = 0; got < stored.size();) {
    if (at_ == filled_ && !refill(1)) throw DeltaFormatError("file ends inside an instruction section", offset_);
    const std::size_t piece = std::min(stored.size() - got, filled_ - at_);
    std::memcpy(stored.data() + got, buffer_.data() + at_, piece);
    consume(piece);
    got += piece;
  }
  instructions_.resize(static_cast<std::size_t>(batch_.instruction_bytes));
  if (!instruction_decoder_) instruction_decoder_.emplace();
  const std::string problem = instruction_decoder_->decode_exactly(stored, instructions_);
  if (!problem.empty()) throw DeltaFormatError("instruction section: " + problem, frame_offset);

  // Every instruction is checked before any is handed on, so that the
  // batch's counts are known to add up.
  CopyBase base = base_;
  std::size_t at = 0;
  std::uint64_t new_bytes = 0;
  for (std::uint64_t i = 0; i < batch_.instruction_count; ++i) {
    try {
      const auto instruction = decode_instruction(ByteSpan(instructions_).subspan(at), base);
      checker_->check(instruction.value, frame_offset, 0);
      if (instruction.value.kind == RecordKind::new_data) new_bytes += instruction.value.size;
      at += instruction.length;
    } catch (const DeltaFormatError& error) {
      throw DeltaFormatError(error.problem() + " (instruction " + std::to_string(i + 1) + " of the batch)",
                             frame_offset);
    }
  }
  if (at != instructions_.size()) throw DeltaFormatError("bytes follow a batch's last instruction", frame_offset);
  if (new_bytes != batch_.new_bytes) {
    throw DeltaFormatError("instructions take " + std::to_string(new_bytes) + " new bytes, the batch declares " +
                               std::to_string(batch_.new_bytes),
                           head_offset);
  }
  instruction_at_ = 0;
  instructions_left_ = batch_.instruction_count;
  data_frame_offset_ = offset_;
  data_frame_left_ = batch_.data_frame_bytes;
  data_at_ = data_filled_ = 0;
  if (data_frame_left_ > 0) {
    if (!data_decoder_) data_decoder_.emplace();
    data_decoder_->begin();
    if (data_.empty()) data_.resize(kDataBuffer);
  }
  in_batch_ = true;
  return true;
}

bool DeltaReader::decode_data(std::uint8_t* spare) {
  for (;;) {
    check_cancelled(cancel_);
    if (data_frame_left_ > 0 && at_ == filled_ && !refill(1)) {
      throw DeltaFormatError("file ends inside a new-data section", offset_);
    }
    const auto in_length = static_cast<std::size_t>(std::min<std::uint64_t>(filled_ - at_, data_frame_left_));
    std::size_t in_at = 0;
    const std::span<std::uint8_t> out = spare != nullptr ? std::span(spare, 1) : std::span(data_);
    const std::size_t out_start = spare != nullptr ? 0 : data_filled_;
    std::size_t out_at = out_start;
    const std::string problem = data_decoder_->feed(ByteSpan(buffer_.data() + at_, in_length), in_at, out, out_at);
    if (!problem.empty()) throw DeltaFormatError("new-data section: " + problem, data_frame_offset_);
    consume(in_at);
    data_frame_left_ -= in_at;
    if (spare == nullptr) data_filled_ = out_at;
    if (out_at > out_start) return true;
    if (in_at == 0 && in_length > 0) throw DeltaFormatError("new-data section does not decode", data_frame_offset_);
    if (data_frame_left_ == 0 && (in_at == 0 || data_decoder_->frame_done())) return false;
  }
}

void DeltaReader::end_batch() {
  in_batch_ = false;
  if (batch_.data_frame_bytes == 0) return;
  const auto more = [this] {
    return DeltaFormatError("new-data section decodes to more bytes than its batch declares", data_frame_offset_);
  };
  if (data_at_ != data_filled_) throw more();
  std::uint8_t spare;
  for (;;) {
    if (decode_data(&spare)) throw more();
    if (data_frame_left_ == 0) break;
  }
  if (!data_decoder_->frame_done()) throw DeltaFormatError("new-data section ends inside its frame", data_frame_offset_);
}

void DeltaReader::read_data_with(TakeBytes take, void* context) {
  if (header_.version == kFormatVersion1) {
    while (data_left_ > 0) {
      if (filled_ == at_ && !refill(1)) RecordChecker::data_ended(record_offset_);
      const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(data_left_, filled_ - at_));
      take(context, ByteSpan(buffer_.data() + at_, piece));
      consume(piece);
      data_left_ -= piece;
    }
    return;
  }
  while (data_left_ > 0) {
    if (data_at_ == data_filled_) {
      data_at_ = data_filled_ = 0;
      if (!decode_data(nullptr)) {
        throw DeltaFormatError("new-data section decodes to fewer bytes than its batch declares", data_frame_offset_);
      }
    }
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(data_left_, data_filled_ - data_at_));
    take(context, ByteSpan(data_.data() + data_at_, piece));
    data_at_ += piece;
    data_left_ -= piece;
  }
}

DeltaHeader check_delta(ByteSource& source, const std::atomic<bool>* cancel) {
  DeltaReader reader(source, cancel);
  while (reader.next()) {
  }
  return reader.header();
}

}  // namespace varnick::delta
