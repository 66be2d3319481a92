#include "messages.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "varnick/block_size.hpp"

namespace varnick::cli {

namespace {

// The length of the UTF-8 sequence at the front of `text`, or 0 when it is
// not a well-formed one (or encodes a C1 control character, which terminals
// act on).
std::size_t utf8_length(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length;
  std::uint32_t code;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0) != 0x80) return 0;
    code = code << 6 | (next & 0x3F);
  }
  static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  if (code >= 0x80 && code <= 0x9F) return 0;
  return length;
}

// The name as pieces that are each shown whole: a character, or an escape.
std::vector<std::string> shown_pieces(std::string_view path) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < path.size();) {
    const auto byte = static_cast<unsigned char>(path[at]);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      pieces.emplace_back(1, static_cast<char>(byte));
      ++at;
    } else if (byte == '\\') {
      pieces.emplace_back("\\\\");
      ++at;
    } else if (byte == '\n') {
      pieces.emplace_back("\\n");
      ++at;
    } else if (byte == '\t') {
      pieces.emplace_back("\\t");
      ++at;
    } else if (byte == '\r') {
      pieces.emplace_back("\\r");
      ++at;
    } else if (const std::size_t length = byte >= 0x80 ? utf8_length(path.substr(at)) : 0; length > 0) {
      pieces.emplace_back(path.substr(at, length));
      at += length;
    } else {
      pieces.push_back(std::string("\\x") + kHex[byte >> 4] + kHex[byte & 15]);
      ++at;
    }
  }
  return pieces;
}

}  // namespace

std::string shown_name(std::string_view path) {
  const std::vector<std::string> pieces = shown_pieces(path);
  std::size_t total = 0;
  for (const std::string& piece : pieces) total += piece.size();
  std::string shown;
  if (total <= kLongestShownName) {
    for (const std::string& piece : pieces) shown += piece;
    return shown;
  }
  // The start and the end (the file's own name) matter most.
  constexpr std::string_view kGap = "...";
  const std::size_t half = (kLongestShownName - kGap.size()) / 2;
  std::size_t front = 0, front_bytes = 0;
  while (front_bytes + pieces[front].size() <= half) front_bytes += pieces[front++].size();
  std::size_t back = pieces.size(), back_bytes = 0;
  while (back_bytes + pieces[back - 1].size() <= half) back_bytes += pieces[--back].size();
  for (std::size_t i = 0; i < front; ++i) shown += pieces[i];
  shown += kGap;
  for (std::size_t i = back; i < pieces.size(); ++i) shown += pieces[i];
  return shown;
}

namespace {

std::string system_reason(int error_number) {
  if (error_number > 0) return std::strerror(error_number);
  return "unknown error";
}

// A size for people: in MiB, or GiB from one up.
std::string shown_size(std::uint64_t bytes) {
  char text[32];
  const double value = static_cast<double>(bytes);
  if (bytes >= (std::uint64_t{1} << 30)) {
    std::snprintf(text, sizeof text, "%.1f GiB", value / (1 << 30));
  } else {
    std::snprintf(text, sizeof text, "%.0f MiB", value / (1 << 20));
  }
  return text;
}

}  // namespace

std::string describe(const Error& error) {
  if (error.kind == ErrorKind::out_of_memory && error.needed_bytes != 0) {
    std::string line = "out of memory: comparing with '" + shown_name(error.path) + "' would take about " +
                       shown_size(error.needed_bytes) + ", and " + shown_size(error.available_bytes) +
                       " is available";
    if (error.fitting_block_size != 0) line += "; try --block-size " + std::to_string(error.fitting_block_size);
    return line;
  }
  // Built by appending: GCC 12 at -O3 takes "'" + name + "'" for an
  // overlapping copy (-Wrestrict), wrongly.
  std::string name = "'";
  name += shown_name(error.path);
  name += '\'';
  switch (error.kind) {
    case ErrorKind::bad_block_size:
      return "--block-size must be 0 or between 1 and " + std::to_string(kMaxBlockSize);
    case ErrorKind::cannot_open:
      return "cannot open " + name + ": " + system_reason(error.error_number);
    case ErrorKind::not_regular_file:
      return "cannot read " + name + ": " +
             (error.error_number > 0 ? system_reason(error.error_number) : std::string("not a regular file"));
    case ErrorKind::cannot_read:
      return "cannot read " + name + ": " + system_reason(error.error_number);
    case ErrorKind::out_of_memory:
      return "out of memory";
    case ErrorKind::too_many_blocks:
      return name + " has too many distinct blocks to index; try a larger --block-size";
    case ErrorKind::cancelled:
      return "cancelled";
  }
  return "unexpected failure";
}

std::string describe(const delta::Problem& problem) {
  // Found in bytes the command could not name (those it could are named
  // by the command itself: "corrupt delta 'x': ...").
  if (problem.kind() == delta::ProblemKind::corrupt_delta) return std::string("corrupt delta: ") + problem.what();
  if (problem.kind() == delta::ProblemKind::corrupt_signature) {
    return std::string("corrupt signature: ") + problem.what();
  }
  if (problem.path().empty()) return problem.before() + problem.after();
  return problem.before() + "'" + shown_name(problem.path()) + "'" + problem.after();
}

void complain(const std::string& message) noexcept {
  try {
    const std::string line = "varnick: " + message + "\n";
    // One write, so that lines from several processes do not mix.
    for (std::size_t done = 0; done < line.size();) {
      const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere left to say it
      done += static_cast<std::size_t>(n);
    }
  } catch (...) {
    static constexpr char kFallback[] = "varnick: out of memory\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, kFallback, sizeof kFallback - 1);
  }
}

}  // namespace varnick::cli
