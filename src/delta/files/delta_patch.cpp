#include "varnick/files/delta_patch.hpp"

namespace varnick::delta {

void apply_delta(Input& source, ByteSource& delta, PatchOutput& output, const std::atomic<bool>* cancel) {
  // A version 1 delta that can be read twice is checked whole before the
  // source is read. Version 2 and streams are checked as they stream into
  // the output (version 2 a batch at a time, each batch's instructions all
  // checked before any of its bytes are written).
  if (delta.size()) {
    const bool version_1 = DeltaReader(delta, cancel).header().version == kFormatVersion1;
    delta.rewind();
    if (version_1) {
      check_delta(delta, cancel);
      delta.rewind();
    }
  }
  DeltaReader reader(delta, cancel);
  check_source(source, reader.header(), cancel);
  ByteSink& out = output.open(reader.header());
  rebuild_target(source, reader, out, cancel);
  output.finish();
}

}  // namespace varnick::delta
