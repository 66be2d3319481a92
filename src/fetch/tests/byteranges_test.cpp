#include "byteranges.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace varnick::fetch {
namespace {

TEST(ContentRange, ParsesAndRefuses) {
  struct Case {
    const char* value;
    bool ok;
    std::uint64_t first, last;
    std::optional<std::uint64_t> total;
  };
  const Case kTestCases[] = {
      {"bytes 0-99/1000", true, 0, 99, 1000},
      {"  Bytes 5-5/6 ", true, 5, 5, 6},
      {"bytes 10-19/*", true, 10, 19, std::nullopt},
      {"bytes */1000", false, 0, 0, 0},    // unsatisfied
      {"bytes 9-3/10", false, 0, 0, 0},    // last before first
      {"bytes 0-10/10", false, 0, 0, 0},   // past the end
      {"items 0-1/2", false, 0, 0, 0},
      {"bytes 0-1", false, 0, 0, 0},
      {"bytes -1-5/10", false, 0, 0, 0},
      {"bytes 0-99999999999999999999/1", false, 0, 0, 0},
  };
  for (const Case& c : kTestCases) {
    SCOPED_TRACE(c.value);
    const auto range = parse_content_range(c.value);
    ASSERT_EQ(range.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(range->first, c.first);
    EXPECT_EQ(range->last, c.last);
    EXPECT_EQ(range->total, c.total);
  }
}

TEST(ByteRangesBoundary, FromTheContentType) {
  EXPECT_EQ(byteranges_boundary("multipart/byteranges; boundary=00000000000000000001"), "00000000000000000001");
  EXPECT_EQ(byteranges_boundary("Multipart/ByteRanges;charset=x; boundary=\"a b\""), "a b");
  EXPECT_EQ(byteranges_boundary("multipart/mixed; boundary=x"), std::nullopt);
  EXPECT_EQ(byteranges_boundary("application/octet-stream"), std::nullopt);
  EXPECT_EQ(byteranges_boundary("multipart/byteranges"), std::nullopt);
}

// A body as nginx sends it: a line end, then each part's delimiter,
// headers, blank line and bytes, then the closing delimiter.
std::string body(const std::map<std::uint64_t, std::string>& parts, std::uint64_t total) {
  std::string out = "\r\n";
  for (const auto& [offset, bytes] : parts) {
    out += "--XyZ\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " + std::to_string(offset) + "-" +
           std::to_string(offset + bytes.size() - 1) + "/" + std::to_string(total) + "\r\n\r\n" + bytes + "\r\n";
  }
  return out + "--XyZ--\r\n";
}

// Feeds `text` in pieces of `piece` bytes; returns the bytes placed by offset.
std::map<std::uint64_t, std::string> parse(const std::string& text, std::size_t piece, std::optional<std::uint64_t>* total = nullptr) {
  std::map<std::uint64_t, std::string> placed;
  std::uint64_t expect = 0;
  ByteRangesParser parser("XyZ", [&](std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    // Runs of one part come in order, contiguous.
    if (!placed.empty() && offset == expect) {
      std::prev(placed.end())->second.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    } else {
      placed[offset].assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    expect = offset + bytes.size();
  });
  for (std::size_t at = 0; at < text.size(); at += piece) {
    const std::size_t n = std::min(piece, text.size() - at);
    parser.feed({reinterpret_cast<const std::uint8_t*>(text.data() + at), n});
  }
  parser.finish();
  if (total != nullptr) *total = parser.total();
  return placed;
}

TEST(ByteRangesParser, PartsWhateverTheCutsOfTheBody) {
  // Part bytes that look like delimiters and line ends must pass as bytes.
  const std::map<std::uint64_t, std::string> parts = {
      {0, "\r\n--XyZ\r\n"}, {100, std::string(300, 'a') + "\n"}, {5000, "z"}};
  const std::string text = body(parts, 6000);
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{64}, text.size()}) {
    SCOPED_TRACE(piece);
    std::optional<std::uint64_t> total;
    EXPECT_EQ(parse(text, piece, &total), parts);
    EXPECT_EQ(total, 6000u);
  }
}

TEST(ByteRangesParser, RefusesBrokenBodies) {
  const std::string good = body({{0, "abc"}, {10, "de"}}, 20);
  struct Case {
    const char* why;
    std::string text;
  };
  const Case kTestCases[] = {
      {"cut short", good.substr(0, good.size() - 12)},
      {"no closing delimiter", good.substr(0, good.rfind("--XyZ--"))},
      {"part without Content-Range", "--XyZ\r\nContent-Type: x\r\n\r\nabc\r\n--XyZ--\r\n"},
      {"bad Content-Range", "--XyZ\r\nContent-Range: bytes 3-1/5\r\n\r\nabc\r\n--XyZ--\r\n"},
      {"part longer than its range", "--XyZ\r\nContent-Range: bytes 0-1/5\r\n\r\nabc\r\n--XyZ--\r\n"},
      {"sizes that disagree", "--XyZ\r\nContent-Range: bytes 0-0/5\r\n\r\na\r\n--XyZ\r\nContent-Range: bytes 1-1/6\r\n\r\nb\r\n--XyZ--\r\n"},
      {"bytes after the end", good + "junk"},
      {"endless headers", "--XyZ\r\n" + std::string(ByteRangesParser::kLongestHeaders + 1, 'h')},
  };
  for (const Case& c : kTestCases) {
    SCOPED_TRACE(c.why);
    EXPECT_THROW(parse(c.text, 5), ByteRangesError);
  }
}

}  // namespace
}  // namespace varnick::fetch
