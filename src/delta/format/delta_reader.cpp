#include "varnick/format/delta_reader.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace varnick::delta {

namespace {

constexpr std::size_t kReadBuffer = 1 << 20;
constexpr std::size_t kStreamBuffer = 256 << 10;  // what a pipe holds, and then some
static_assert(kStreamBuffer >= kMaxHeaderBytes && kStreamBuffer >= kMaxRecordHeadBytes &&
              kStreamBuffer >= kMaxBatchHeadBytes);

// Enough for the whole of a short delta, never more than kReadBuffer.
std::size_t buffer_length(std::optional<std::uint64_t> size) {
  if (!size) return kStreamBuffer;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(*size, kMaxHeaderBytes, kReadBuffer));
}

// What went wrong decoding a section whose length `declarer` ("its batch")
// declares: "decodes to more bytes than its batch declares".
std::string decoding_problem(const Decoding& decoded, const char* declarer) {
  switch (decoded.outcome) {
    case Decoding::Outcome::more_than_declared:
      return std::string("decodes to more bytes than ") + declarer + " declares";
    case Decoding::Outcome::fewer_than_declared:
      return std::string("decodes to fewer bytes than ") + declarer + " declares";
    case Decoding::Outcome::unfinished_frame:
      return "ends inside a compressed frame";
    case Decoding::Outcome::corrupt:
    case Decoding::Outcome::exact:
      break;
  }
  return decoded.reason != nullptr ? decoded.reason : "cannot be decoded";
}

// The section named, then its problem: a count as a phrase of the name
// ("new-data section decodes to ..."), anything else after a colon.
std::string section_problem(const char* section, const Decoding& decoded, const char* declarer) {
  const bool counted = decoded.outcome == Decoding::Outcome::more_than_declared ||
                       decoded.outcome == Decoding::Outcome::fewer_than_declared;
  return std::string(section) + (counted ? " " : ": ") + decoding_problem(decoded, declarer);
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
    if (!begin_batch()) {
      checker_->finish(offset_, refill(1));
      finished_ = true;
      return std::nullopt;
    }
  }
  // Checked whole when the batch began.
  const auto instruction = decode_instruction(ByteSpan(instructions_).subspan(instruction_at_), base_,
                                              header_.version == kFormatVersion3);
  instruction_at_ += instruction.length;
  --instructions_left_;
  ++records_read_;
  record_offset_ = data_frame_offset_;
  differences_left_ = instruction.value.kind == RecordKind::copy_with_differences;
  data_left_ = instruction.value.kind != RecordKind::copy ? instruction.value.size : 0;
  return instruction.value;
}

void DeltaReader::read_section(std::vector<std::uint8_t>& out, std::uint64_t length, const char* what) {
  // Grown as the bytes come: a pipe that ends early costs no more than it
  // held. What the buffer does not hold is read straight in.
  out.clear();
  const auto ends = [&] { return DeltaFormatError(std::string("file ends inside ") + what, offset_); };
  while (out.size() < length) {
    const std::uint64_t left = length - out.size();
    if (at_ == filled_ && left >= buffer_.size() && !ended_) {
      check_cancelled(cancel_);
      const std::size_t at = out.size();
      out.resize(at + static_cast<std::size_t>(std::min<std::uint64_t>(left, kReadBuffer)));
      const std::size_t n = source_.read(out.data() + at, out.size() - at);
      out.resize(at + n);
      offset_ += n;
      if (n == 0) ended_ = true;
      continue;
    }
    if (at_ == filled_ && !refill(1)) throw ends();
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, filled_ - at_));
    out.insert(out.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(at_),
               buffer_.begin() + static_cast<std::ptrdiff_t>(at_ + piece));
    consume(piece);
  }
}

void DeltaReader::read_reference(const std::vector<SourceRange>& ranges) {
  std::size_t total = 0;
  for (const SourceRange& range : ranges) total += static_cast<std::size_t>(range.length);
  reference_.resize(total);
  if (source_input_ == nullptr) {
    std::fill(reference_.begin(), reference_.end(), std::uint8_t{0});
    return;
  }
  std::size_t at = 0;
  for (const SourceRange& range : ranges) {
    check_cancelled(cancel_);
    const auto length = static_cast<std::size_t>(range.length);
    if (source_input_->read_at(reference_.data() + at, length, range.offset) != length) {
      if (source_input_->read_failed()) throw EngineError(source_input_->read_error());
      throw FileProblem("", source_input_->name(), " changed while the target was rebuilt");
    }
    at += length;
  }
}

bool DeltaReader::begin_batch() {
  const std::uint64_t head_offset = offset_;
  refill(kMaxBatchHeadBytes);
  const auto head = decode_batch_head(available(), offset_, file_left(), header_.version);
  consume(head.length);
  if (head.value.instruction_count == 0) return false;
  batch_ = head.value;

  // The instruction section, whole: a limited size (decode_batch_head).
  const std::uint64_t frame_offset = offset_;
  read_section(stored_, batch_.instruction_frame_bytes, "an instruction section");
  instructions_.resize(static_cast<std::size_t>(batch_.instruction_bytes));
  if (!instruction_decoder_) instruction_decoder_.emplace();
  const Decoding decoded_instructions = instruction_decoder_->decode_exactly(stored_, instructions_);
  if (!decoded_instructions.ok()) {
    throw DeltaFormatError("instruction section: " + decoding_problem(decoded_instructions, "it"), frame_offset);
  }

  // The reference first, then every instruction, each checked before any
  // is handed on, so that the batch's counts are known to add up.
  std::vector<SourceRange> reference;
  std::size_t at = 0;
  try {
    auto decoded = decode_reference(instructions_, header_.source_size);
    reference = std::move(decoded.value);
    at = decoded.length;
  } catch (const DeltaFormatError& error) {
    throw DeltaFormatError(error.problem() + " (the batch's reference)", frame_offset);
  }
  if (!reference.empty() && batch_.new_bytes == 0) {
    throw DeltaFormatError("a batch without new bytes has a reference", frame_offset);
  }
  // Version 3's batches stand alone: a batch's first copy counts from 0.
  if (header_.version == kFormatVersion3) base_ = CopyBase{};
  CopyBase base = base_;
  std::uint64_t new_bytes = 0, difference_bytes = 0;
  const std::size_t first_instruction = at;
  const bool differences = header_.version == kFormatVersion3;
  for (std::uint64_t i = 0; i < batch_.instruction_count; ++i) {
    try {
      const auto instruction = decode_instruction(ByteSpan(instructions_).subspan(at), base, differences);
      checker_->check(instruction.value, frame_offset, 0);
      if (instruction.value.kind == RecordKind::new_data) new_bytes += instruction.value.size;
      if (instruction.value.kind == RecordKind::copy_with_differences) difference_bytes += instruction.value.size;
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
  if (difference_bytes != batch_.difference_bytes) {
    throw DeltaFormatError("copies with differences take " + std::to_string(difference_bytes) +
                               " difference bytes, the batch declares " + std::to_string(batch_.difference_bytes),
                           head_offset);
  }
  instruction_at_ = first_instruction;
  instructions_left_ = batch_.instruction_count;

  // The new bytes, whole, against the reference: all of the batch is
  // known good before any of it is handed on.
  data_frame_offset_ = offset_;
  data_at_ = 0;
  data_.clear();
  if (batch_.data_frame_bytes > 0) {
    read_section(stored_, batch_.data_frame_bytes, "a new-data section");
    read_reference(reference);
    data_.resize(static_cast<std::size_t>(batch_.new_bytes));
    if (!data_decoder_) data_decoder_.emplace();
    const Decoding decoded = data_decoder_->decode_whole(stored_, data_, reference_);
    if (!decoded.ok()) throw DeltaFormatError(section_problem("new-data section", decoded, "its batch"), data_frame_offset_);
  }
  // The difference bytes: the positions and the values of the nonzero
  // ones, each whole, without a dictionary.
  difference_at_ = 0;
  differences_.clear();
  if (batch_.difference_frame_bytes > 0) {
    const std::uint64_t section_offset = offset_;
    read_section(stored_, batch_.difference_frame_bytes, "a difference section");
    const ByteSpan section(stored_);
    std::size_t at = 0;
    DifferenceHead sparse_head;
    try {
      const auto decoded = decode_difference_head(section, batch_.difference_bytes);
      sparse_head = decoded.value;
      at = decoded.length;
    } catch (const DeltaFormatError& error) {
      throw DeltaFormatError(error.problem(), section_offset + error.offset());
    }
    if (!data_decoder_) data_decoder_.emplace();
    const auto decode_part = [&](std::size_t stored, std::vector<std::uint8_t>& out, std::uint64_t length,
                                 const char* what) {
      out.resize(static_cast<std::size_t>(length));
      if (length == 0) return;
      const Decoding decoded = data_decoder_->decode_whole(section.subspan(at, stored), out, {});
      if (!decoded.ok()) throw DeltaFormatError(section_problem(what, decoded, "its section"), section_offset + at);
      at += stored;
    };
    decode_part(static_cast<std::size_t>(sparse_head.stored_position_bytes), sparse_.positions,
                sparse_head.position_bytes, "difference positions");
    decode_part(section.size() - at, sparse_.values, sparse_head.nonzero, "difference values");
    differences_.resize(static_cast<std::size_t>(batch_.difference_bytes));
    try {
      join_differences(sparse_, differences_);
    } catch (const DeltaFormatError& error) {
      throw DeltaFormatError(error.problem() + " (the difference positions)", section_offset);
    }
  }
  return true;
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
  // Checked when the batch began: its new bytes are there.
  if (data_left_ == 0) return;
  const auto piece = static_cast<std::size_t>(data_left_);
  std::vector<std::uint8_t>& bytes = differences_left_ ? differences_ : data_;
  std::size_t& at = differences_left_ ? difference_at_ : data_at_;
  take(context, ByteSpan(bytes.data() + at, piece));
  at += piece;
  data_left_ = 0;
}

DeltaHeader check_delta(ByteSource& source, const std::atomic<bool>* cancel) {
  DeltaReader reader(source, cancel);
  while (reader.next()) {
  }
  return reader.header();
}

}  // namespace varnick::delta
