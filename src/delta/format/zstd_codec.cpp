#include "varnick/format/zstd_codec.hpp"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getCParams: the level's own table sizes
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <new>
#include <stdexcept>

#include "varnick/engine.hpp"

namespace varnick::delta {

namespace {

// zstd's want of memory is everyone's: std::bad_alloc.
void require_memory(std::size_t code) {
  if (ZSTD_isError(code) && ZSTD_getErrorCode(code) == ZSTD_error_memory_allocation) throw std::bad_alloc();
}

void require(std::size_t code, const char* what) {
  require_memory(code);
  if (ZSTD_isError(code)) throw ZstdFailure(std::string(what) + ": " + ZSTD_getErrorName(code));
}

}  // namespace

Compressor::Compressor(int level, unsigned threads) : context_(ZSTD_createCCtx()), level_(level) {
  if (context_ == nullptr) throw std::bad_alloc();
  require(ZSTD_CCtx_setParameter(context_, ZSTD_c_compressionLevel, level), "cannot set the compression level");
  require(ZSTD_CCtx_setParameter(context_, ZSTD_c_checksumFlag, 0), "cannot set the checksum flag");
  require(ZSTD_CCtx_setParameter(context_, ZSTD_c_contentSizeFlag, 1), "cannot set the size flag");
  // A piece of a few MiB is cut into jobs of 1 MiB for worker threads, when
  // this zstd has them. The jobs, not the workers, shape the frame, so it
  // holds the same bytes for any number of workers from one up: one worker
  // even where one thread is asked for keeps the delta the same on every
  // machine and at every setting.
  const int workers = static_cast<int>(std::clamp(threads_or_cpus(threads), 1u, 8u));
  if (!ZSTD_isError(ZSTD_CCtx_setParameter(context_, ZSTD_c_nbWorkers, workers))) {
    require(ZSTD_CCtx_setParameter(context_, ZSTD_c_jobSize, 1 << 20), "cannot set the job size");
  }
}

Compressor::~Compressor() {
  ZSTD_freeCCtx(context_);
  ZSTD_freeCCtx(sampler_);
}

bool Compressor::incompressible(std::span<const std::uint8_t> in) {
  constexpr std::size_t kSample = 64 << 10;
  if (in.size() < kMinSampledBytes) return false;
  if (sampler_ == nullptr && (sampler_ = ZSTD_createCCtx()) == nullptr) throw std::bad_alloc();
  std::vector<std::uint8_t> scratch(ZSTD_compressBound(kSample));
  for (const std::size_t at : {std::size_t{0}, in.size() / 2, in.size() - kSample}) {
    const std::size_t n = ZSTD_compressCCtx(sampler_, scratch.data(), scratch.size(), in.data() + at, kSample, 1);
    require(n, "cannot compress");
    if (n < kSample - kSample / 64) return false;
  }
  return true;
}

void Compressor::store(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
  // A frame of raw blocks (RFC 8878): the magic number; a header of one
  // segment, no checksum, an 8-byte content size; blocks of 128 KiB at most.
  constexpr std::size_t kBlock = 128 << 10;
  out.clear();
  out.reserve(in.size() + 13 + 3 * (in.size() / kBlock + 1));
  const auto little_endian = [&out](std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  little_endian(0xFD2FB528, 4);
  out.push_back(0xE0);  // content size in 8 bytes, single segment
  little_endian(in.size(), 8);
  for (std::size_t at = 0; at < in.size() || at == 0; at += kBlock) {
    const std::size_t length = std::min(kBlock, in.size() - at);
    const bool last = at + length == in.size();
    little_endian((length << 3) | (last ? 1u : 0u), 3);  // block type 0: raw
    out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(at),
               in.begin() + static_cast<std::ptrdiff_t>(at + length));
    if (last) break;
  }
}

void Compressor::compress(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out,
                          std::span<const std::uint8_t> prefix) {
  // Bytes that do not compress (samples of them) are stored as they are:
  // zstd would spend its time to the same end. Against a prefix they may.
  if (prefix.empty() && incompressible(in)) return store(in, out);
  int window_log = 0;  // the level's own
  if (!prefix.empty()) {
    // A window that reaches from the end of `in` back to the prefix's start.
    const std::uint64_t reach = prefix.size() + in.size();
    window_log = 10;
    while (window_log < kMaxPrefixWindowLog && (std::uint64_t{1} << window_log) < reach) ++window_log;
    require(ZSTD_CCtx_setParameter(context_, ZSTD_c_windowLog, window_log), "cannot set the window");
    // The level's match tables are sized for inputs far longer than a
    // batch's reach, and they are each compression worker's memory: at
    // zstd's 12 a reach of 6 MiB took 57 MiB a worker, at 19 as much again.
    // A hash table of half the window's entries and a chain table of a
    // quarter keep nearly every match. On a 32 MB SQLite pair: level 3
    // (zstd's 12, no chain table) 0.1% larger, 480 MiB to 192 with 8
    // workers; level 19 1.5% larger, 106 MiB with 4 workers, and faster (a
    // smaller tree to climb), where a chain table of half the window took
    // 123 MiB for 0.6% less.
    const ZSTD_compressionParameters own = ZSTD_getCParams(level_, in.size(), prefix.size());
    const int hash_log = window_log - 1, chain_log = window_log - 2;
    if (static_cast<int>(own.hashLog) > hash_log) {
      require(ZSTD_CCtx_setParameter(context_, ZSTD_c_hashLog, hash_log), "cannot set the hash table");
    }
    if (static_cast<int>(own.chainLog) > chain_log) {
      require(ZSTD_CCtx_setParameter(context_, ZSTD_c_chainLog, chain_log), "cannot set the chain table");
    }
    require(ZSTD_CCtx_refPrefix(context_, prefix.data(), prefix.size()), "cannot refer to a prefix");
  }
  out.resize(ZSTD_compressBound(in.size()));
  const std::size_t n = ZSTD_compress2(context_, out.data(), out.size(), in.data(), in.size());
  if (window_log != 0) {
    require(ZSTD_CCtx_setParameter(context_, ZSTD_c_windowLog, 0), "cannot set the window");
    require(ZSTD_CCtx_setParameter(context_, ZSTD_c_hashLog, 0), "cannot set the hash table");
    require(ZSTD_CCtx_setParameter(context_, ZSTD_c_chainLog, 0), "cannot set the chain table");
  }
  require(n, "cannot compress");
  out.resize(n);
}

Decompressor::Decompressor() : context_(ZSTD_createDCtx()) {
  if (context_ == nullptr) throw std::bad_alloc();
  require(ZSTD_DCtx_setParameter(context_, ZSTD_d_windowLogMax, kMaxWindowLog), "cannot limit the window");
}

Decompressor::~Decompressor() { ZSTD_freeDCtx(context_); }

Decoding Decompressor::decode_exactly(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  ZSTD_DCtx_reset(context_, ZSTD_reset_session_only);
  // One byte more room than wanted, so that a frame that holds more shows.
  std::uint8_t spare;
  std::size_t in_at = 0, out_at = 0;
  bool done = false;
  while (in_at < in.size() || !done) {
    ZSTD_inBuffer input{in.data(), in.size(), in_at};
    const bool into_spare = out_at == out.size();
    ZSTD_outBuffer output = into_spare ? ZSTD_outBuffer{&spare, 1, 0} : ZSTD_outBuffer{out.data(), out.size(), out_at};
    const std::size_t code = ZSTD_decompressStream(context_, &output, &input);
    require_memory(code);
    if (ZSTD_isError(code)) return {Decoding::Outcome::corrupt, ZSTD_getErrorName(code)};
    if (into_spare && output.pos > 0) return {Decoding::Outcome::more_than_declared};
    const bool progressed = input.pos != in_at || output.pos != (into_spare ? 0 : out_at);
    in_at = input.pos;
    if (!into_spare) out_at = output.pos;
    done = code == 0;
    if (!progressed && in_at == in.size()) break;
  }
  if (!done) return {Decoding::Outcome::unfinished_frame};
  if (out_at != out.size()) return {Decoding::Outcome::fewer_than_declared};
  return {};
}

Decoding Decompressor::decode_whole(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                                    std::span<const std::uint8_t> prefix) {
  ZSTD_DCtx_reset(context_, ZSTD_reset_session_only);
  if (!prefix.empty()) require(ZSTD_DCtx_refPrefix(context_, prefix.data(), prefix.size()), "cannot refer to a prefix");
  const std::size_t code = ZSTD_decompressDCtx(context_, out.data(), out.size(), in.data(), in.size());
  require_memory(code);
  if (ZSTD_isError(code)) {
    if (ZSTD_getErrorCode(code) == ZSTD_error_dstSize_tooSmall) return {Decoding::Outcome::more_than_declared};
    return {Decoding::Outcome::corrupt, ZSTD_getErrorName(code)};
  }
  if (code != out.size()) return {Decoding::Outcome::fewer_than_declared};
  return {};
}

}  // namespace varnick::delta
