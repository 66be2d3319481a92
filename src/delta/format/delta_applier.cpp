#include "varnick/format/delta_applier.hpp"

#include <algorithm>
#include <vector>

#include "varnick/format/background_sha256.hpp"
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

bool source_matches(const Input& source, const DeltaHeader& header, const std::atomic<bool>* cancel) {
  if (!source.shares_reads()) return false;
  // One byte more than the declared size: a longer source shows at once.
  std::vector<std::uint8_t> buffer(header.source_size < kCopyBytes ? static_cast<std::size_t>(header.source_size) + 1
                                                                   : kCopyBytes);
  Sha256 hash;
  std::uint64_t size = 0;
  for (;;) {
    check_cancelled(cancel);
    const std::size_t n = source.read_shared(buffer.data(), buffer.size(), size);
    hash.update(buffer.data(), n);
    size += n;
    if (n < buffer.size() || size > header.source_size) break;
  }
  return size == header.source_size && hash.finish() == header.source_sha256;
}

void rebuild_target(Input& source, DeltaReader& delta, ByteSink& out, const std::atomic<bool>* cancel) {
  const DeltaHeader& header = delta.header();
  delta.use_source(source);  // version 2's references
  // The target's SHA-256 on a thread of its own, beside the reading and
  // writing: 512 MiB rebuilt from 40 KB took 1.1 s with it on this thread,
  // a third of it hashing. Copies alternate between two buffers, each lent
  // to the hash until the other is (update_borrowed); new bytes, which the
  // next batch replaces, are handed over as a copy.
  // (The buffers outlive the hash, which reads them until it is done.)
  std::vector<std::uint8_t> buffers[2];
  BackgroundSha256 hash(header.target_size >= kHashOnAThreadFrom);
  std::vector<std::uint8_t>* buffer = nullptr;
  const std::vector<std::uint8_t>* lent = nullptr;  // the buffer the hash may still read
  const auto next_buffer = [&] {
    buffer = lent == &buffers[0] ? &buffers[1] : &buffers[0];
    if (buffer->empty()) buffer->resize(static_cast<std::size_t>(std::min<std::uint64_t>(kCopyBytes, header.source_size)));
  };
  const auto lend = [&](std::span<const std::uint8_t> bytes) {
    hash.update_borrowed(bytes);
    lent = buffer;
  };
  while (const auto record = delta.next()) {
    check_cancelled(cancel);
    if (record->kind == RecordKind::new_data) {
      delta.read_data([&](ByteSpan bytes) {
        hash.update(bytes);
        out.write(bytes);
      });
      continue;
    }
    if (record->kind == RecordKind::copy_with_differences) {
      // The difference bytes are the batch's, in memory; the source's are
      // read a buffer at a time beside them.
      delta.read_data([&](ByteSpan differences) {
        for (std::size_t done = 0; done < differences.size();) {
          check_cancelled(cancel);
          next_buffer();
          std::uint8_t* bytes = buffer->data();
          const std::size_t piece = std::min(buffer->size(), differences.size() - done);
          if (source.read_at(bytes, piece, record->source_offset + done) != piece) {
            if (source.read_failed()) throw EngineError(source.read_error());
            throw FileProblem("", source.name(), " changed while the target was rebuilt");
          }
          for (std::size_t i = 0; i < piece; ++i) bytes[i] = static_cast<std::uint8_t>(bytes[i] + differences[done + i]);
          out.write(std::span(bytes, piece));
          lend(std::span(bytes, piece));
          done += piece;
        }
      });
      continue;
    }
    // Copies lie inside the source: no buffer beyond its size. A repeated
    // copy whose range fits in the buffer reads it once, and lends it to
    // the hash until the copy is done.
    const std::uint64_t period = record->period != 0 ? record->period : record->size;
    const bool read_once = period < record->size && period <= std::min<std::uint64_t>(kCopyBytes, header.source_size);
    if (read_once) next_buffer();
    for (std::uint64_t written = 0; written < record->size;) {
      for (std::uint64_t done = 0; done < period && written < record->size;) {
        check_cancelled(cancel);
        if (!read_once) next_buffer();
        const auto piece = static_cast<std::size_t>(
            std::min<std::uint64_t>({buffer->size(), period - done, record->size - written}));
        std::uint8_t* bytes = buffer->data() + (read_once ? done : 0);
        if ((written < period || !read_once) && source.read_at(bytes, piece, record->source_offset + done) != piece) {
          if (source.read_failed()) throw EngineError(source.read_error());
          throw FileProblem("", source.name(), " changed while the target was rebuilt");
        }
        out.write(std::span(bytes, piece));
        if (read_once) {
          hash.update(std::span(bytes, piece));
        } else {
          lend(std::span(bytes, piece));
        }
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
