#include "signature_writer.hpp"

#include <span>
#include <vector>

#include "varnick/format/background_sha256.hpp"
#include "varnick/format/delta_errors.hpp"

namespace varnick::signature {

namespace {

// Encodes each batch of blocks as it comes, into `out` or, while the header
// cannot be written yet, into `held`; hashes the source's bytes on a thread
// of its own while their blocks are signed and written.
class EncodingSink final : public SignatureSink {
 public:
  EncodingSink(ByteSink* out, bool hash_on_a_thread) : out_(out), hash_(hash_on_a_thread) {}

  void source_bytes(std::span<const std::uint8_t> bytes) override {
    hash_.update_borrowed(bytes);
    hashed_ += bytes.size();
  }
  void release_bytes() noexcept override { hash_.drain(); }
  std::uint64_t hashed_bytes() const noexcept { return hashed_; }
  delta::Sha256Digest source_sha256() { return hash_.finish(); }

  void take(std::span<const BlockSignature> blocks) override {
    std::vector<std::uint8_t>& bytes = out_ != nullptr ? batch_ : held_;
    const std::size_t at = out_ != nullptr ? 0 : bytes.size();
    bytes.resize(at + blocks.size() * kBlockBytes);
    for (std::size_t i = 0; i < blocks.size(); ++i) encode_block(blocks[i], bytes.data() + at + i * kBlockBytes);
    if (out_ != nullptr) out_->write(bytes);
  }
  const std::vector<std::uint8_t>& held() const noexcept { return held_; }

 private:
  ByteSink* out_;
  delta::BackgroundSha256 hash_;
  std::uint64_t hashed_ = 0;
  std::vector<std::uint8_t> batch_;
  std::vector<std::uint8_t> held_;
};

std::vector<std::uint8_t> header_bytes(const SignatureHeader& header) {
  std::vector<std::uint8_t> bytes(kHeaderBytes);
  std::copy(kMagic.begin(), kMagic.end(), bytes.begin());
  put_le(bytes.data() + 8, kFormatVersion);
  put_le(bytes.data() + 12, header.block_size);
  put_le(bytes.data() + 16, header.source_size);
  return bytes;
}

delta::FileProblem changed_while_read(const Input& source) {
  return delta::FileProblem("", source.name(), " changed while it was read; no signature written");
}

}  // namespace

SignatureSummary write_signature(Input& source, std::int32_t block_size, ByteSink& out, const DiffOptions& options) {
  if (!source.is_open()) throw delta::EngineError(source.open_error());
  if (block_size == 0) block_size = default_block_size(source.size_hint());
  if (!is_valid_block_size(block_size)) throw delta::EngineError(Error{ErrorKind::bad_block_size, 0, {}});
  SignatureSummary summary;
  summary.header.block_size = static_cast<std::uint32_t>(block_size);
  summary.header.source_size = source.size_hint();
  const bool size_known = summary.header.source_size != 0;
  if (size_known) out.write(header_bytes(summary.header));
  const bool hash_on_a_thread = !size_known || summary.header.source_size >= delta::kHashOnAThreadFrom;
  EncodingSink sink(size_known ? &out : nullptr, hash_on_a_thread);
  // The source read to its end, every byte of it hashed and signed.
  const SignatureOutcome outcome = compute_signature(source, block_size, sink, options);
  if (outcome.error) {
    if (outcome.error->kind == ErrorKind::cancelled) throw delta::Cancelled();
    throw delta::EngineError(*outcome.error);
  }
  if (sink.hashed_bytes() != outcome.source_size) throw changed_while_read(source);
  if (size_known && outcome.source_size != summary.header.source_size) throw changed_while_read(source);
  summary.header.source_size = outcome.source_size;
  summary.blocks = outcome.blocks;
  summary.source_sha256 = sink.source_sha256();
  if (!size_known) {
    out.write(header_bytes(summary.header));
    out.write(sink.held());
  }
  out.write(summary.source_sha256);
  return summary;
}

}  // namespace varnick::signature
