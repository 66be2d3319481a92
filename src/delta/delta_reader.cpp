#include "delta_reader.hpp"

#include <algorithm>
#include <cstring>

namespace varnick::delta {

namespace {

constexpr std::size_t kReadBuffer = 1 << 20;
constexpr std::size_t kStreamBuffer = 256 << 10;  // what a pipe holds, and then some
static_assert(kStreamBuffer >= kMaxHeaderBytes && kStreamBuffer >= kMaxRecordHeadBytes);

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
  checker_.emplace(header_, source_.size());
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

std::optional<RecordHead> DeltaReader::next() {
  if (finished_) return std::nullopt;
  read_data([](ByteSpan) {});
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

DeltaHeader check_delta(ByteSource& source, const std::atomic<bool>* cancel) {
  DeltaReader reader(source, cancel);
  while (reader.next()) {
  }
  return reader.header();
}

}  // namespace varnick::delta
