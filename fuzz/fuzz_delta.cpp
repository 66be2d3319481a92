// libFuzzer target over the delta reader, both format versions: any bytes
// must be either accepted as a well-formed delta or refused with
// DeltaFormatError, never crash, hang or allocate by a size the input
// declares. A file and a pipe accept the same deltas, and an accepted one
// covers exactly the target it declares. For version 1, the in-memory decoder
// and the streaming reader must agree, and an accepted delta must encode back
// to the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "varnick/format/delta_codec.hpp"
#include "varnick/format/delta_reader.hpp"

namespace {

using namespace varnick::delta;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
  }
}

// The header when accepted, else the refusal's message.
struct Verdict {
  std::optional<DeltaHeader> header;
  std::string problem;
};

// Reads every record and its new bytes; returns the header once the bytes
// handed on add up to the declared target. Version 2's references are read
// from `source_input` when given, else taken as zeros.
DeltaHeader read_whole(ByteSource& source, varnick::Input* source_input = nullptr) {
  DeltaReader reader(source);
  if (source_input != nullptr) reader.use_source(*source_input);
  std::uint64_t covered = 0;
  while (const auto record = reader.next()) {
    std::uint64_t data = 0;
    reader.read_data([&](ByteSpan bytes) { data += bytes.size(); });
    check(record->kind == RecordKind::copy || data == record->size,
          "new data and differences as long as their record");
    covered += record->size;
  }
  check(covered == reader.header().target_size, "records cover the declared target");
  return reader.header();
}

template <typename Read>
Verdict verdict(std::size_t size, Read&& read) {
  try {
    return {read(), {}};
  } catch (const DeltaFormatError& error) {
    check(error.offset() <= size, "the offset of a problem lies inside the input");
    return {std::nullopt, error.what()};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteSpan bytes(data, size);
  const Verdict streamed = verdict(size, [&] {
    MemorySource source(bytes);
    return read_whole(source);
  });
  const Verdict piped = verdict(size, [&] {
    MemorySource source(bytes, /*length_known=*/false);
    return read_whole(source);
  });
  // Without the length a few rules are checked later or differently, but
  // never is a delta accepted that breaks one.
  check(streamed.header.has_value() == piped.header.has_value(), "a pipe accepts exactly what a file accepts");
  const bool version_2 = size > 8 && (data[8] == kFormatVersion2 || data[8] == kFormatVersion3);
  if (version_2) {
    // References read from a source of zeros as long as the one declared
    // are the zeros a reader without a source assumes: the same verdict.
    if (streamed.header && streamed.header->source_size <= (1 << 16)) {
      const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(streamed.header->source_size));
      varnick::MemoryInput zero_source(zeros.data(), zeros.size(), "zeros");
      const Verdict with_source = verdict(size, [&] {
        MemorySource source(bytes);
        return read_whole(source, &zero_source);
      });
      check(with_source.header == streamed.header, "a source of zeros reads as no source");
    }
    return 0;
  }
  const Verdict in_memory = verdict(size, [&] { return decode_delta(bytes).header; });
  check(in_memory.header == streamed.header && in_memory.problem == streamed.problem,
        "the reader refuses exactly what the decoder refuses");
  if (in_memory.header) {
    check(in_memory.header->record_count <= size, "records fit in the input");
    const DeltaContents contents = decode_delta(bytes);
    const std::vector<std::uint8_t> again = encode_delta(contents);
    check(again.size() == size && std::equal(again.begin(), again.end(), data), "accepted bytes encode back");
  }
  return 0;
}
