// zstd behind small owning types: a compressor that turns one piece of a
// section into one frame, with or without a prefix, and a decoder that turns
// frames back into exactly the bytes they declare.
// zstd's own limits are set so that no frame, however crafted, makes a
// decoder allocate more than a window of kMaxWindowLog bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace varnick::delta {

// The levels `varnick delta --level` takes.
inline constexpr int kMinLevel = 1;
inline constexpr int kMaxLevel = 19;
inline constexpr int kDefaultLevel = 3;
// The largest window a reader accepts (16 MiB) in a frame it decodes as a
// stream; pieces are cut short enough that a writer never needs more. A
// frame decoded whole, into a buffer of its declared size, may have a larger
// window, up to kMaxPrefixWindowLog: it reaches into a prefix the reader
// holds anyway.
inline constexpr int kMaxWindowLog = 24;
inline constexpr int kMaxPrefixWindowLog = 27;

// A failure of zstd itself, not of the bytes it was given (a want of memory
// is std::bad_alloc).
class ZstdFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Compressor {
 public:
  // `threads` is how many zstd may use for one long frame (0 for one per
  // CPU, at most 8). Its frames are the same bytes for any count.
  explicit Compressor(int level, unsigned threads = 0);
  ~Compressor();
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // Replaces `out` with one frame holding `in`, its size declared in it.
  // Long inputs whose samples do not compress are stored in raw blocks.
  // With a `prefix`, the frame is compressed against it: its matches may
  // reach into the prefix as into bytes that came before (zstd's raw
  // content prefix), and the window covers both.
  void compress(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out,
                std::span<const std::uint8_t> prefix = {});

  // Inputs this long are sampled before they are compressed.
  static constexpr std::size_t kMinSampledBytes = 1 << 20;

 private:
  bool incompressible(std::span<const std::uint8_t> in);
  static void store(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out);

  ZSTD_CCtx_s* context_;
  ZSTD_CCtx_s* sampler_ = nullptr;
  int level_;
};

// How a decoding went: the bytes filled what was declared exactly, came to
// more or fewer, or are not zstd's (`reason` is zstd's word for it).
struct Decoding {
  enum class Outcome { exact, more_than_declared, fewer_than_declared, unfinished_frame, corrupt };
  Outcome outcome = Outcome::exact;
  const char* reason = nullptr;  // for corrupt: zstd's name of the error, a static string

  bool ok() const noexcept { return outcome == Outcome::exact; }
};

class Decompressor {
 public:
  Decompressor();
  ~Decompressor();
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;

  // Decodes `in`, which must be whole frames, into `out`, which it must fill
  // exactly; says how that went. Throws std::bad_alloc when zstd's memory
  // runs out.
  Decoding decode_exactly(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

  // The same in one call, every frame of `in` decoded against `prefix`
  // (none when empty). Nothing is allocated by the frames' windows: `out`
  // holds all that their matches reach, with the prefix.
  Decoding decode_whole(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                        std::span<const std::uint8_t> prefix);

 private:
  ZSTD_DCtx_s* context_;
};

}  // namespace varnick::delta
