// The low-level MD5 calls are deprecated in OpenSSL 3.0 but are the cheapest
// route for short inputs: EVP adds a context allocation and a method lookup
// per digest. Pin the API level here, in this one file, so that the rest of
// the build stays free of deprecation warnings.
#define OPENSSL_API_COMPAT 0x10100000L

#include "block_digest.hpp"

#include <openssl/md5.h>

#include <algorithm>
#include <array>
#include <memory>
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

namespace {

// The source's pages a thread last read for the digests it makes on
// demand. The blocks a scan confirms lie beside each other in the source
// (a file's blocks in a tar, a function's in a library), and a read of a
// few dozen bytes costs a system call: on a 64 MB tar pair the scan
// digested 278,000 blocks, one read each, that lay in 12,400 pages; 16
// pages a thread, read whole, take 29,000 reads.
class RecentPages {
 public:
  static constexpr std::uint32_t kPageBytes = 4096;
  static constexpr std::size_t kPages = 16;

  // The `length` bytes at `offset` within one page, or null where they
  // cannot be had (the input ends first, a read fails, no memory).
  const std::uint8_t* bytes(const Input& input, std::uint64_t offset, std::uint32_t length) noexcept {
    const std::uint64_t number = offset / kPageBytes;
    const auto from = static_cast<std::uint32_t>(offset % kPageBytes);
    ++clock_;
    for (Page& page : pages_) {
      if (page.used != 0 && page.serial == input.serial() && page.number == number) {
        page.used = clock_;
        return from + length <= page.filled ? page.bytes.get() + from : nullptr;
      }
    }
    Page& page = *std::min_element(pages_.begin(), pages_.end(),
                                   [](const Page& a, const Page& b) { return a.used < b.used; });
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

 private:
  struct Page {
    std::uint64_t serial = 0;
    std::uint64_t number = 0;
    std::uint32_t filled = 0;
    std::uint64_t used = 0;  // 0: empty
    std::unique_ptr<std::uint8_t[]> bytes;
  };
  std::array<Page, kPages> pages_;
  std::uint64_t clock_ = 0;
};

thread_local RecentPages recent_pages;

}  // namespace

bool input_digest(const Input& input, std::uint64_t offset, std::uint32_t length, std::uint8_t out[16]) noexcept {
  if (offset % RecentPages::kPageBytes + length <= RecentPages::kPageBytes) {
    const std::uint8_t* bytes = recent_pages.bytes(input, offset, length);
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
