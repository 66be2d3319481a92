// The low-level MD5 calls are deprecated in OpenSSL 3.0 but are the cheapest
// route for short inputs: EVP adds a context allocation and a method lookup
// per digest. Pin the API level here, in this one file, so that the rest of
// the build stays free of deprecation warnings.
#define OPENSSL_API_COMPAT 0x10100000L

#include "block_digest.hpp"

#include <openssl/md5.h>

#include <algorithm>
#include <new>

#include "kernels/kernels.hpp"
#include "varnick/input.hpp"

namespace varnick {

void block_digest(const std::uint8_t* data, std::uint32_t length, std::uint8_t out[16]) noexcept {
  MD5_CTX context;
  MD5_Init(&context);
  MD5_Update(&context, data, length);
  MD5_Final(out, &context);
}

void block_digests(const std::uint8_t* const* messages, std::uint32_t length, std::uint32_t count,
                   std::uint8_t (*out)[16]) noexcept {
  kernels().digest_blocks(messages, length, count, out);
}

const std::uint8_t* SourcePages::bytes(const Input& input, std::uint64_t offset, std::uint32_t length) noexcept {
  const std::uint64_t number = offset / kPageBytes;
  const auto from = static_cast<std::uint32_t>(offset % kPageBytes);
  ++clock_;
  for (Page& page : pages_) {
    if (page.used != 0 && page.serial == input.serial() && page.number == number) {
      page.used = clock_;
      return from + length <= page.filled ? page.bytes.get() + from : nullptr;
    }
  }
  Page& page = *std::min_element(pages_.begin(), pages_.end(), [](const Page& a, const Page& b) { return a.used < b.used; });
  if (!page.bytes) {
    page.bytes.reset(new (std::nothrow) std::uint8_t[kPageBytes]);
    if (!page.bytes) return nullptr;
  }
  page.filled = static_cast<std::uint32_t>(input.read_shared(page.bytes.get(), kPageBytes, number * kPageBytes));
  page.serial = input.serial();
  page.number = number;
  // A page cut short is kept only where the input ends: after a failed
  // read, a later one may deliver.
  const bool whole = page.filled == kPageBytes || number * kPageBytes + page.filled == input.size_hint();
  page.used = whole ? clock_ : 0;
  return from + length <= page.filled ? page.bytes.get() + from : nullptr;
}

bool input_digest(const Input& input, std::uint64_t offset, std::uint32_t length, std::uint8_t out[16],
                  SourcePages* pages) noexcept {
  if (pages != nullptr && offset % SourcePages::kPageBytes + length <= SourcePages::kPageBytes) {
    const std::uint8_t* bytes = pages->bytes(input, offset, length);
    if (bytes == nullptr) return false;
    block_digest(bytes, length, out);
    return true;
  }
  std::uint8_t piece[1 << 14];
  MD5_CTX context;
  MD5_Init(&context);
  for (std::uint32_t done = 0; done < length;) {
    const auto wanted = std::min<std::uint32_t>(sizeof piece, length - done);
    if (input.read_shared(piece, wanted, offset + done) != wanted) return false;
    MD5_Update(&context, piece, wanted);
    done += wanted;
  }
  MD5_Final(out, &context);
  return true;
}

}  // namespace varnick
