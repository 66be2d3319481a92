// libFuzzer target over the delta reader: any bytes must be either accepted
// as a well-formed delta or refused with DeltaFormatError, never crash, hang
// or allocate by a size the input declares. The in-memory decoder and the
// streaming reader (given the length, as for a file) must agree, and an
// accepted delta must encode back to the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "delta_codec.hpp"
#include "delta_reader.hpp"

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
  const Verdict in_memory = verdict(size, [&] { return decode_delta(bytes).header; });
  const Verdict streamed = verdict(size, [&] {
    MemorySource source(bytes);
    return check_delta(source);
  });
  const Verdict piped = verdict(size, [&] {
    MemorySource source(bytes, /*length_known=*/false);
    return check_delta(source);
  });
  check(in_memory.header == streamed.header && in_memory.problem == streamed.problem,
        "the reader refuses exactly what the decoder refuses");
  // Without the length a few rules are checked later or differently, but
  // never is a delta accepted that breaks one.
  check(in_memory.header.has_value() == piped.header.has_value(), "a pipe accepts exactly what a file accepts");
  if (in_memory.header) {
    check(in_memory.header->record_count <= size, "records fit in the input");
    const DeltaContents contents = decode_delta(bytes);
    const std::vector<std::uint8_t> again = encode_delta(contents);
    check(again.size() == size && std::equal(again.begin(), again.end(), data), "accepted bytes encode back");
  }
  return 0;
}
