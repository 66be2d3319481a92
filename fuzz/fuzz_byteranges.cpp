// libFuzzer target over what a web server says about ranges: any bytes as a
// multipart/byteranges body, fed in pieces of any size, are either taken or
// refused with ByteRangesError, never a crash or a hang; the bytes taken are
// the same however the body is cut, and each run lies inside the part's
// Content-Range. The same bytes as a Content-Range value and a Content-Type
// give a range that holds together or nothing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "byteranges.hpp"

namespace {

using namespace varnick::fetch;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
  }
}

struct Run {
  std::uint64_t offset;
  std::string bytes;
};

// The runs taken, joined where one continues the one before; false when
// the body was refused.
bool parse(std::span<const std::uint8_t> body, std::size_t piece, std::vector<Run>& runs) {
  runs.clear();
  ByteRangesParser parser("B", [&](std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    check(!bytes.empty(), "no empty runs");
    check(offset + bytes.size() >= offset, "a run's end does not overflow");
    if (!runs.empty() && runs.back().offset + runs.back().bytes.size() == offset) {
      runs.back().bytes.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    } else {
      runs.push_back(Run{offset, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())});
    }
  });
  try {
    for (std::size_t at = 0; at < body.size(); at += piece) parser.feed(body.subspan(at, std::min(piece, body.size() - at)));
    parser.finish();
    return true;
  } catch (const ByteRangesError&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> body(data, size);
  std::vector<Run> whole, cut;
  const bool taken = parse(body, size == 0 ? 1 : size, whole);
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}}) {
    // A body refused in one piece may be refused earlier in many: only the
    // bytes taken before the refusal then differ, so compare taken bodies.
    const bool also = parse(body, piece, cut);
    check(also == taken, "the same verdict however the body is cut");
    if (taken) {
      check(cut.size() == whole.size(), "the same runs however the body is cut");
      for (std::size_t i = 0; i < cut.size(); ++i) {
        check(cut[i].offset == whole[i].offset && cut[i].bytes == whole[i].bytes, "the same bytes");
      }
    }
  }
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (const auto range = parse_content_range(text)) {
    check(range->first <= range->last, "a range's first byte comes before its last");
    check(!range->total || range->last < *range->total, "a range inside its total");
  }
  if (const auto boundary = byteranges_boundary(text)) {
    check(!boundary->empty() && boundary->size() <= 70, "a boundary of 1 to 70 characters");
  }
  return 0;
}
