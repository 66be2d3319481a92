#include "block_index.hpp"

#include <stdexcept>

#include "input_file.hpp"
#include "rolling_checksum.hpp"

namespace varnick {

void build_block_index(BlockIndex& index, const std::string& source_path, std::int32_t block_size) {
  if (block_size == 0) throw std::invalid_argument("block_size must be greater than zero.");
  InputFile source(source_path);
  if (!source.is_open()) return;
  if (block_size < 0) throw std::length_error("block_size must not be negative.");

  const auto length = static_cast<std::uint32_t>(block_size);
  std::vector<std::uint8_t> buffer(length);
  std::uint64_t offset = 0;
  for (;;) {
    const auto n = static_cast<std::uint32_t>(source.read(buffer.data(), length));
    if (n == 0) break;
    RollingChecksum checksum;
    checksum.update(buffer.data(), n);
    SourceBlock block;
    block.offset = offset;
    block_digest(buffer.data(), n, block.strong_hash.data());
    index.buckets_[checksum.weak_hash()].push_back(block);
    ++index.block_count_;
    offset += n;
    if (n < length) break;
  }
}

const SourceBlock* lookup_block(const BlockIndex& index, std::uint32_t weak_hash,
                                const std::uint8_t* window, std::uint32_t length) noexcept {
  const auto found = index.buckets_.find(weak_hash);
  if (found == index.buckets_.end()) return nullptr;
  StrongHash digest;
  block_digest(window, length, digest.data());
  for (const SourceBlock& block : found->second) {
    if (block.strong_hash == digest) return &block;
  }
  return nullptr;
}

}  // namespace varnick
