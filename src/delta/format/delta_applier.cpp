#include "varnick/format/delta_applier.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "varnick/format/background_sha256.hpp"
#include "varnick/format/delta_errors.hpp"
#include "varnick/format/sha256.hpp"

namespace varnick::delta {

namespace {

constexpr std::size_t kCopyBytes = 1 << 20;

// The target's SHA-256 on a thread of its own, beside the reading and
// writing: 512 MiB rebuilt from 40 KB took 1.1 s with it on the rebuilding
// thread, a third of it hashing. The bytes are gathered a MiB at a time and
// each MiB lent to the hash while the next fills (the copies' own buffer is
// reused at once, and records of a few hundred bytes handed over one by one
// cost the thread a wake-up each: 0.39 s against 0.14 s for a tar file of
// 33 MB).
class TargetHash {
 public:
  explicit TargetHash(std::uint64_t target_size)
      : capacity_(static_cast<std::size_t>(std::min<std::uint64_t>(kStagedBytes, target_size))),
        hash_(target_size >= kPatchHashOnAThreadFrom) {}

  void add(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      std::vector<std::uint8_t>& staging = staged_[current_];
      if (staging.size() != capacity_) staging.resize(capacity_);
      const std::size_t piece = std::min(bytes.size(), capacity_ - filled_);
      std::memcpy(staging.data() + filled_, bytes.data(), piece);
      filled_ += piece;
      bytes = bytes.subspan(piece);
      if (filled_ == capacity_) hand_over();
    }
  }
  Sha256Digest finish() {
    if (filled_ > 0) hand_over();
    return hash_.finish();
  }

 private:
  static constexpr std::size_t kStagedBytes = 1 << 20;
  // Lends the bytes gathered; the other buffer, lent before, is hashed by
  // the time this returns.
  void hand_over() {
    hash_.update_borrowed(std::span(staged_[current_].data(), filled_));
    current_ ^= 1;
    filled_ = 0;
  }

  std::size_t capacity_;
  std::vector<std::uint8_t> staged_[2];  // outlive the hash, which reads them until it is done
  std::size_t current_ = 0, filled_ = 0;
  BackgroundSha256 hash_;
};

}  // namespace

namespace {

struct SourceHash {
  std::uint64_t size = 0;
  Sha256Digest digest{};
};

// Reads the source through `read(buffer, length, offset)` to its end,
// hashing what it read; with `stop_past_declared`, no further than past the
// size `header` declares (the answer is no by then). Its buffer takes one
// byte more than a short source's declared size: a longer source shows at
// once.
template <class Read>
SourceHash hash_source(const DeltaHeader& header, bool stop_past_declared, const std::atomic<bool>* cancel,
                       Read&& read) {
  std::vector<std::uint8_t> buffer(header.source_size < kCopyBytes ? static_cast<std::size_t>(header.source_size) + 1
                                                                   : kCopyBytes);
  Sha256 hash;
  SourceHash result;
  for (;;) {
    check_cancelled(cancel);
    const std::size_t n = read(buffer.data(), buffer.size(), result.size);
    hash.update(buffer.data(), n);
    result.size += n;
    if (n < buffer.size() || (stop_past_declared && result.size > header.source_size)) break;
  }
  result.digest = hash.finish();
  return result;
}

}  // namespace

void check_source(Input& source, const DeltaHeader& header, const std::atomic<bool>* cancel) {
  if (!source.is_open()) throw EngineError(source.open_error());
  // Read to the end, so that a wrong source's message gives its real size.
  const SourceHash seen = hash_source(header, false, cancel, [&](void* into, std::size_t length, std::uint64_t at) {
    const std::size_t n = source.read_at(into, length, at);
    if (source.read_failed()) throw EngineError(source.read_error());
    return n;
  });
  if (seen.size != header.source_size || seen.digest != header.source_sha256) {
    throw WrongSource("wrong source: ", source.name(),
                      " has " + std::to_string(seen.size) + " bytes and SHA-256 " + to_hex(seen.digest) +
                          ", the delta was made from " + std::to_string(header.source_size) +
                          " bytes with SHA-256 " + to_hex(header.source_sha256));
  }
}

bool source_matches(const Input& source, const DeltaHeader& header, const std::atomic<bool>* cancel) {
  if (!source.shares_reads()) return false;
  const SourceHash seen = hash_source(header, true, cancel, [&](void* into, std::size_t length, std::uint64_t at) {
    return source.read_shared(into, length, at);
  });
  return seen.size == header.source_size && seen.digest == header.source_sha256;
}

void rebuild_target(Input& source, DeltaReader& delta, ByteSink& out, const std::atomic<bool>* cancel) {
  const DeltaHeader& header = delta.header();
  delta.use_source(source);  // version 2's references
  TargetHash hash(header.target_size);
  std::vector<std::uint8_t> buffer;
  while (const auto record = delta.next()) {
    check_cancelled(cancel);
    if (record->kind == RecordKind::new_data) {
      delta.read_data([&](ByteSpan bytes) {
        hash.add(bytes);
        out.write(bytes);
      });
      continue;
    }
    if (record->kind == RecordKind::copy_with_differences) {
      // The difference bytes are the batch's, in memory; the source's are
      // read a buffer at a time beside them.
      delta.read_data([&](ByteSpan differences) {
        if (buffer.empty()) {
          buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kCopyBytes, header.source_size)));
        }
        for (std::size_t done = 0; done < differences.size();) {
          check_cancelled(cancel);
          const std::size_t piece = std::min(buffer.size(), differences.size() - done);
          if (source.read_at(buffer.data(), piece, record->source_offset + done) != piece) {
            if (source.read_failed()) throw EngineError(source.read_error());
            throw FileProblem("", source.name(), " changed while the target was rebuilt");
          }
          for (std::size_t i = 0; i < piece; ++i) buffer[i] = static_cast<std::uint8_t>(buffer[i] + differences[done + i]);
          hash.add(std::span(buffer.data(), piece));
          out.write(std::span(buffer.data(), piece));
          done += piece;
        }
      });
      continue;
    }
    // Copies lie inside the source: no buffer beyond its size. A repeated
    // copy whose range fits in the buffer reads it once.
    if (buffer.empty()) buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kCopyBytes, header.source_size)));
    const std::uint64_t period = record->period != 0 ? record->period : record->size;
    const bool read_once = period <= buffer.size();
    for (std::uint64_t written = 0; written < record->size;) {
      for (std::uint64_t done = 0; done < period && written < record->size;) {
        check_cancelled(cancel);
        const auto piece = static_cast<std::size_t>(
            std::min<std::uint64_t>({buffer.size(), period - done, record->size - written}));
        if ((written < period || !read_once) &&
            source.read_at(buffer.data() + (read_once ? done : 0), piece, record->source_offset + done) != piece) {
          if (source.read_failed()) throw EngineError(source.read_error());
          throw FileProblem("", source.name(), " changed while the target was rebuilt");
        }
        const std::uint8_t* bytes = buffer.data() + (read_once ? done : 0);
        hash.add(std::span(bytes, piece));
        out.write(std::span(bytes, piece));
        done += piece;
        written += piece;
      }
    }
  }
  if (hash.finish() != header.target_sha256) {
    throw RebuiltMismatch("the rebuilt file does not have the recorded SHA-256 (did the source or the delta change?)",
                      "", "");
  }
  out.flush();
}

}  // namespace varnick::delta
