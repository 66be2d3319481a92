// libFuzzer target over the delta reader: any bytes must be either accepted
// as a well-formed delta or refused with DeltaFormatError, never crash,
// hang or allocate by a size the input declares.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "delta_file.hpp"

namespace {

const std::string& scratch_file() {
  static const std::string path = [] {
    char pattern[] = "/tmp/varnick-fuzz-delta-XXXXXX";
    const int fd = ::mkstemp(pattern);
    if (fd < 0) std::abort();
    ::close(fd);
    return std::string(pattern);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(scratch_file(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    const varnick::delta::DeltaHeader header = varnick::delta::check_delta(scratch_file());
    // Accepted: the declared sizes must be consistent with the bytes present.
    if (header.record_count > size) std::abort();
  } catch (const varnick::delta::DeltaFormatError& error) {
    if (error.offset() > size) std::abort();  // an offset inside the input
  }
  return 0;
}
