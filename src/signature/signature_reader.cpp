#include "signature_reader.hpp"

#include <algorithm>
#include <limits>

namespace varnick::signature {

namespace {

// Blocks decoded per read from the stream: about 350 KiB at most.
constexpr std::size_t kBlocksPerRead = 1 << 14;
// Blocks the index is sized for up front when the signature's length cannot
// be checked (a pipe): a lying header costs no more than this, and a true
// one grows the index as it fills.
constexpr std::uint64_t kUncheckedHint = std::uint64_t{1} << 20;

}  // namespace

SignatureReader::SignatureReader(ByteSource& in, std::string name) : in_(in), name_(std::move(name)) {
  std::uint8_t head[kFetchHeaderBytes];
  read_exactly(head, 8, "the magic");
  if (!std::equal(kMagic.begin(), kMagic.end(), head)) throw SignatureFormatError("not a varnick signature", 0);
  read_exactly(head + 8, kHeaderBytes - 8, "the header");
  header_.version = get_le<std::uint32_t>(head + 8);
  if (header_.version != kFormatVersion && header_.version != kFetchFormatVersion) {
    throw SignatureFormatError("unsupported signature version " + std::to_string(header_.version), 8);
  }
  header_.block_size = get_le<std::uint32_t>(head + 12);
  if (header_.block_size == 0 || header_.block_size > static_cast<std::uint32_t>(kMaxBlockSize)) {
    throw SignatureFormatError("block length " + std::to_string(header_.block_size) + " out of range", 12);
  }
  header_.source_size = get_le<std::uint64_t>(head + 16);
  if (header_.version == kFetchFormatVersion) {
    read_exactly(head + kHeaderBytes, kFetchHeaderBytes - kHeaderBytes, "the header");
    header_.digest_bytes = head[24];
    if (header_.digest_bytes < kLeastDigestBytes || header_.digest_bytes > kMostDigestBytes) {
      throw SignatureFormatError("digest length " + std::to_string(header_.digest_bytes) + " out of range", 24);
    }
    for (std::size_t at = 25; at < kFetchHeaderBytes; ++at) {
      if (head[at] != 0) throw SignatureFormatError("reserved header byte not zero", at);
    }
  }
  blocks_ = blocks_of(header_.source_size, header_.block_size);
  const std::uint64_t most =
      (std::numeric_limits<std::uint64_t>::max() - header_.header_bytes() - kTrailerBytes) / header_.block_bytes();
  if (blocks_ > most) throw SignatureFormatError("source size too large for its block length", 16);
  const std::uint64_t expected = header_.header_bytes() + blocks_ * header_.block_bytes() + kTrailerBytes;
  if (const auto size = in_.size(); size) {
    if (*size != expected) {
      throw SignatureFormatError("signature of " + std::to_string(*size) + " bytes where its header implies " +
                                     std::to_string(expected),
                                 std::min(*size, expected));
    }
    length_checked_ = true;
  }
}

std::uint64_t SignatureReader::block_count_hint() const noexcept {
  return length_checked_ ? blocks_ : std::min(blocks_, kUncheckedHint);
}

void SignatureReader::read_exactly(std::uint8_t* buffer, std::size_t length, const char* what) {
  std::size_t got = 0;
  while (got < length) {
    const std::size_t n = in_.read(buffer + got, length - got);
    if (n == 0) throw SignatureFormatError(std::string("signature ends inside ") + what, offset_ + got);
    got += n;
  }
  offset_ += length;
}

std::size_t SignatureReader::read_blocks(std::span<BlockSignature> out) {
  if (failure_) return 0;
  try {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>({out.size(), blocks_ - delivered_, kBlocksPerRead}));
    if (n == 0) return 0;
    const std::size_t record = header_.block_bytes();
    buffer_.resize(n * record);
    read_exactly(buffer_.data(), buffer_.size(), "its blocks");
    for (std::size_t i = 0; i < n; ++i) out[i] = decode_block(buffer_.data() + i * record, header_.digest_bytes);
    delivered_ += n;
    return n;
  } catch (...) {
    failure_ = std::current_exception();
    return 0;
  }
}

void SignatureReader::rethrow_failure() const {
  if (failure_) std::rethrow_exception(failure_);
}

Sha256Digest SignatureReader::finish() {
  rethrow_failure();
  if (delivered_ != blocks_) throw SignatureFormatError("signature read before its last block", offset_);
  Sha256Digest digest;
  read_exactly(digest.data(), digest.size(), "the source digest");
  std::uint8_t extra;
  if (in_.read(&extra, 1) != 0) throw SignatureFormatError("bytes after the source digest", offset_);
  return digest;
}

}  // namespace varnick::signature
