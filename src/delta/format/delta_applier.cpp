#include "varnick/format/delta_applier.hpp"

#include <algorithm>
#include <vector>

#include "varnick/format/delta_errors.hpp"
#include "varnick/format/sha256.hpp"

namespace varnick::delta {

namespace {

constexpr std::size_t kCopyBytes = 1 << 20;

}  // namespace

void check_source(Input& source, const DeltaHeader& header, const std::atomic<bool>* cancel) {
  if (!source.is_open()) throw EngineError(source.open_error());
  // One byte more than the declared size: a longer source shows at once.
  std::vector<std::uint8_t> buffer(header.source_size < kCopyBytes ? static_cast<std::size_t>(header.source_size) + 1
                                                                   : kCopyBytes);
  Sha256 hash;
  std::uint64_t size = 0;
  for (;;) {
    check_cancelled(cancel);
    const std::size_t n = source.read_at(buffer.data(), buffer.size(), size);
    if (source.read_failed()) throw EngineError(source.read_error());
    hash.update(buffer.data(), n);
    size += n;
    if (n < buffer.size()) break;
  }
  const Sha256Digest digest = hash.finish();
  if (size != header.source_size || digest != header.source_sha256) {
    throw WrongSource("wrong source: ", source.name(),
                      " has " + std::to_string(size) + " bytes and SHA-256 " + to_hex(digest) +
                          ", the delta was made from " + std::to_string(header.source_size) +
                          " bytes with SHA-256 " + to_hex(header.source_sha256));
  }
}

void rebuild_target(Input& source, DeltaReader& delta, ByteSink& out, const std::atomic<bool>* cancel) {
  const DeltaHeader& header = delta.header();
  delta.use_source(source);  // version 2's references
  Sha256 hash;
  std::vector<std::uint8_t> buffer;
  while (const auto record = delta.next()) {
    check_cancelled(cancel);
    if (record->kind == RecordKind::new_data) {
      delta.read_data([&](ByteSpan bytes) {
        hash.update(bytes.data(), bytes.size());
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
          hash.update(buffer.data(), piece);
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
        hash.update(bytes, piece);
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
