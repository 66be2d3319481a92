#include "seed_scan.hpp"

#include <array>

#include "varnick/format/byte_stream.hpp"
#include "varnick/format/delta_errors.hpp"
#include "signature_reader.hpp"

namespace varnick::fetch {

LoadedSignature parse_signature(std::vector<std::uint8_t> bytes, std::string name) {
  LoadedSignature loaded;
  loaded.bytes = std::move(bytes);
  loaded.name = std::move(name);
  delta::MemorySource in(loaded.bytes);
  signature::SignatureReader reader(in, loaded.name);
  std::array<BlockSignature, 4096> blocks;
  while (reader.read_blocks(blocks) == blocks.size()) {
  }
  loaded.source_sha256 = reader.finish();
  loaded.header = reader.header();
  return loaded;
}

void scan_seed(const LoadedSignature& signature, Input& seed, std::uint32_t seed_number, BlockMap& map,
               const DiffOptions& options) {
  delta::MemorySource in(signature.bytes);
  signature::SignatureReader reader(in, signature.name);
  struct Context {
    BlockMap& map;
    std::uint32_t seed;
  } context{map, seed_number};
  const RecordSink sink{[](void* raw, const DiffInfo* records, std::size_t count) {
                          auto& into = *static_cast<Context*>(raw);
                          for (std::size_t i = 0; i < count; ++i) into.map.take(into.seed, records[i]);
                        },
                        &context};
  DiffOptions scan = options;
  scan.records = &sink;
  const DiffOutcome outcome = compute_diff(reader, seed, scan);
  if (!outcome.ok()) {
    if (outcome.error->kind == ErrorKind::cancelled) throw delta::Cancelled();
    throw delta::EngineError(*outcome.error);
  }
}

}  // namespace varnick::fetch
