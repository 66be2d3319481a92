#include "byteranges.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace varnick::fetch {

namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimmed(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Decimal digits only, at most 19 of them (below 2^63).
std::optional<std::uint64_t> parse_number(std::string_view text) noexcept {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view value) noexcept {
  value = trimmed(value);
  if (value.size() < 6 || !equal_ignoring_case(value.substr(0, 6), "bytes ")) return std::nullopt;
  value = trimmed(value.substr(6));
  const auto dash = value.find('-');
  const auto slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  const auto first = parse_number(value.substr(0, dash));
  const auto last = parse_number(value.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange range{*first, *last, std::nullopt};
  const std::string_view total = value.substr(slash + 1);
  if (total != "*") {
    range.total = parse_number(total);
    if (!range.total || *last >= *range.total) return std::nullopt;
  }
  return range;
}

std::optional<std::string> byteranges_boundary(std::string_view content_type) {
  const auto semicolon = content_type.find(';');
  if (!equal_ignoring_case(trimmed(content_type.substr(0, semicolon)), "multipart/byteranges")) return std::nullopt;
  std::string_view rest = semicolon == std::string_view::npos ? std::string_view() : content_type.substr(semicolon + 1);
  while (!rest.empty()) {
    const auto next = rest.find(';');
    const std::string_view parameter = trimmed(rest.substr(0, next));
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    const auto equals = parameter.find('=');
    if (equals == std::string_view::npos || !equal_ignoring_case(trimmed(parameter.substr(0, equals)), "boundary")) {
      continue;
    }
    std::string_view boundary = trimmed(parameter.substr(equals + 1));
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') {
      boundary = boundary.substr(1, boundary.size() - 2);
    }
    // At most 70 characters, none of them a line break.
    if (boundary.empty() || boundary.size() > 70 || boundary.find_first_of("\r\n") != std::string_view::npos) {
      return std::nullopt;
    }
    return std::string(boundary);
  }
  return std::nullopt;
}

ByteRangesParser::ByteRangesParser(std::string boundary, PartBytes part)
    : delimiter_("--" + std::move(boundary)), part_(std::move(part)) {}

void ByteRangesParser::feed(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    if (state_ == State::body) {
      const std::uint64_t left = range_->length() - part_done_;
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, bytes.size()));
      part_(range_->first + part_done_, bytes.first(n));
      part_done_ += n;
      bytes = bytes.subspan(n);
      if (part_done_ == range_->length()) state_ = State::after_body;
      continue;
    }
    if (state_ == State::done) {
      // Only line ends may follow the closing boundary (an epilogue is
      // allowed, but nothing a server sends needs one).
      for (std::uint8_t byte : bytes) {
        if (byte != '\r' && byte != '\n') throw ByteRangesError("bytes after the last part of a multipart answer");
      }
      return;
    }
    const auto* newline = static_cast<const std::uint8_t*>(std::memchr(bytes.data(), '\n', bytes.size()));
    const std::size_t n = newline == nullptr ? bytes.size() : static_cast<std::size_t>(newline - bytes.data());
    if (line_.size() + n > kLongestHeaders) throw ByteRangesError("a multipart answer's headers are too long");
    line_.append(reinterpret_cast<const char*>(bytes.data()), n);
    if (newline == nullptr) return;
    bytes = bytes.subspan(n + 1);
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    take_line();
    line_.clear();
  }
}

void ByteRangesParser::take_line() {
  switch (state_) {
    case State::preamble:
    case State::after_body: {
      // After a part's bytes comes the CRLF that belongs to the delimiter.
      if (line_.empty()) return;
      if (line_.starts_with(delimiter_)) {
        const std::string_view rest = trimmed(std::string_view(line_).substr(delimiter_.size()));
        if (rest == "--") {
          state_ = State::done;
          return;
        }
        if (rest.empty()) {
          state_ = State::headers;
          range_.reset();
          return;
        }
      }
      if (state_ == State::after_body) throw ByteRangesError("a multipart answer's part runs past its Content-Range");
      return;  // preamble text
    }
    case State::headers: {
      if (line_.empty()) {
        if (!range_) throw ByteRangesError("a part of a multipart answer has no Content-Range");
        if (range_->total) {
          if (total_ && *total_ != *range_->total) throw ByteRangesError("the parts give different sizes");
          total_ = range_->total;
        }
        part_done_ = 0;
        state_ = State::body;
        return;
      }
      const auto colon = line_.find(':');
      if (colon != std::string::npos && equal_ignoring_case(trimmed(std::string_view(line_).substr(0, colon)),
                                                            "content-range")) {
        range_ = parse_content_range(std::string_view(line_).substr(colon + 1));
        if (!range_) throw ByteRangesError("a part's Content-Range is not a byte range: " + line_.substr(colon + 1));
      }
      return;
    }
    case State::body:
    case State::done:
      return;
  }
}

void ByteRangesParser::finish() const {
  if (state_ != State::done) throw ByteRangesError("a multipart answer ended before its last part");
}

}  // namespace varnick::fetch
