#include <gtest/gtest.h>

#include <vector>

#include "varnick/input_window.hpp"
#include "test_support.hpp"

namespace varnick {
namespace {

using testing::Bytes;
using testing::memory_input;

// Every piece read through a window is what a plain read of the input
// gives: the same count and the same bytes, in and across the window's
// edges, backwards, at and past the end, longer than the window serves, and
// up to a failing offset.
TEST(InputWindow, ReadsAsThePlainReadDoes) {
  Bytes bytes;
  for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>(i * 7 + i / 256));
  struct Piece {
    std::uint64_t offset;
    std::size_t length;
  };
  const std::vector<Piece> pieces = {{0, 10},  {5, 10},   {50, 14},  {60, 10},  {40, 8},  {100, 16}, {100, 17},
                                     {90, 40}, {200, 64}, {990, 16}, {996, 4},  {1000, 1}, {1200, 8}, {480, 16},
                                     {497, 8}, {510, 4},  {0, 0},    {999, 1}};
  for (const std::uint64_t failing : {std::uint64_t{0}, std::uint64_t{500}, UINT64_MAX}) {
    SCOPED_TRACE(failing);
    MemoryInput windowed = memory_input(bytes);
    MemoryInput plain = memory_input(bytes);
    if (failing != UINT64_MAX) {
      windowed.fail_reads_from(failing, EIO);
      plain.fail_reads_from(failing, EIO);
    }
    InputWindow window(windowed, 64);
    for (const Piece& piece : pieces) {
      SCOPED_TRACE(piece.offset);
      std::vector<std::uint8_t> got(piece.length + 1, 0xAA), want(piece.length + 1, 0xAA);
      const std::size_t n = window.read_at(got.data(), piece.length, piece.offset);
      ASSERT_EQ(n, plain.read_at(want.data(), piece.length, piece.offset));
      EXPECT_EQ(got, want);
    }
  }
}

}  // namespace
}  // namespace varnick
