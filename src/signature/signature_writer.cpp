#include "signature_writer.hpp"

#include <span>
#include <vector>

#include "fetch_block_size.hpp"
#include "varnick/format/background_sha256.hpp"
#include "varnick/format/delta_errors.hpp"

namespace varnick::signature {

namespace {

// Encodes each batch of blocks as it comes into `out` or, while the header
// cannot be written yet, holds the blocks; hashes the source's bytes on a
// thread of its own while their blocks are signed and written.
class EncodingSink final : public SignatureSink {
 public:
  EncodingSink(ByteSink* out, std::uint32_t digest_bytes, bool hash_on_a_thread)
      : out_(out), digest_bytes_(digest_bytes), hash_(hash_on_a_thread) {}

  void source_bytes(std::span<const std::uint8_t> bytes) override {
    hash_.update_borrowed(bytes);
    hashed_ += bytes.size();
  }
  void release_bytes() noexcept override { hash_.drain(); }
  std::uint64_t hashed_bytes() const noexcept { return hashed_; }
  delta::Sha256Digest source_sha256() { return hash_.finish(); }

  void take(std::span<const BlockSignature> blocks) override {
    if (out_ == nullptr) {
      held_.insert(held_.end(), blocks.begin(), blocks.end());
      return;
    }
    write(*out_, blocks, digest_bytes_);
  }
  // The blocks held, written once the header is.
  void write_held(ByteSink& out, std::uint32_t digest_bytes) { write(out, held_, digest_bytes); }

 private:
  void write(ByteSink& out, std::span<const BlockSignature> blocks, std::uint32_t digest_bytes) {
    const std::size_t record = kBlockKeyBytes + digest_bytes;
    batch_.resize(blocks.size() * record);
    for (std::size_t i = 0; i < blocks.size(); ++i) encode_block(blocks[i], batch_.data() + i * record, digest_bytes);
    out.write(batch_);
  }

  ByteSink* out_;
  std::uint32_t digest_bytes_;
  delta::BackgroundSha256 hash_;
  std::uint64_t hashed_ = 0;
  std::vector<std::uint8_t> batch_;
  std::vector<BlockSignature> held_;
};

std::vector<std::uint8_t> header_bytes(const SignatureHeader& header) {
  std::vector<std::uint8_t> bytes(header.header_bytes());
  std::copy(kMagic.begin(), kMagic.end(), bytes.begin());
  put_le(bytes.data() + 8, header.version);
  put_le(bytes.data() + 12, header.block_size);
  put_le(bytes.data() + 16, header.source_size);
  if (header.version == kFetchFormatVersion) bytes[24] = static_cast<std::uint8_t>(header.digest_bytes);
  return bytes;
}

// The digest length of `header`'s version at its size and block length.
void choose_digest_bytes(SignatureHeader& header) {
  header.digest_bytes =
      header.version == kFormatVersion ? kMostDigestBytes : fetch_digest_bytes(header.source_size, header.block_size);
}

delta::FileProblem changed_while_read(const Input& source) {
  return delta::FileProblem("", source.name(), " changed while it was read; no signature written");
}

}  // namespace

SignatureSummary write_signature(Input& source, std::int32_t block_size, ByteSink& out, const DiffOptions& options,
                                 std::uint32_t version) {
  if (!source.is_open()) throw delta::EngineError(source.open_error());
  if (block_size == 0) block_size = default_block_size(source.size_hint());
  if (!is_valid_block_size(block_size)) throw delta::EngineError(Error{ErrorKind::bad_block_size, 0, {}});
  SignatureSummary summary;
  summary.header.version = version;
  summary.header.block_size = static_cast<std::uint32_t>(block_size);
  summary.header.source_size = source.size_hint();
  choose_digest_bytes(summary.header);
  const bool size_known = summary.header.source_size != 0;
  if (size_known) out.write(header_bytes(summary.header));
  const bool hash_on_a_thread = !size_known || summary.header.source_size >= delta::kHashOnAThreadFrom;
  EncodingSink sink(size_known ? &out : nullptr, summary.header.digest_bytes, hash_on_a_thread);
  // The source read to its end, every byte of it hashed and signed.
  const SignatureOutcome outcome = compute_signature(source, block_size, sink, options);
  delta::throw_if_failed(outcome.error);
  if (sink.hashed_bytes() != outcome.source_size) throw changed_while_read(source);
  if (size_known && outcome.source_size != summary.header.source_size) throw changed_while_read(source);
  summary.header.source_size = outcome.source_size;
  summary.blocks = outcome.blocks;
  summary.source_sha256 = sink.source_sha256();
  if (!size_known) {
    choose_digest_bytes(summary.header);
    out.write(header_bytes(summary.header));
    sink.write_held(out, summary.header.digest_bytes);
  }
  out.write(summary.source_sha256);
  return summary;
}

}  // namespace varnick::signature
