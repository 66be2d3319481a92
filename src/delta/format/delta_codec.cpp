#include "varnick/format/delta_codec.hpp"

#include "byte_cursor.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace varnick::delta {

namespace {

void append_bytes(std::vector<std::uint8_t>& out, const void* data, std::size_t length) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), bytes, bytes + length);
}

}  // namespace

void append_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  do {
    const auto low = static_cast<std::uint8_t>(value & 0x7F);
    value >>= 7;
    out.push_back(value != 0 ? static_cast<std::uint8_t>(low | 0x80) : low);
  } while (value != 0);
}

void append_header(std::vector<std::uint8_t>& out, const DeltaHeader& header) {
  append_bytes(out, kMagic.data(), kMagic.size());
  append_varint(out, header.version);
  append_varint(out, header.block_size);
  append_varint(out, header.source_size);
  append_bytes(out, header.source_sha256.data(), header.source_sha256.size());
  append_varint(out, header.target_size);
  append_bytes(out, header.target_sha256.data(), header.target_sha256.size());
  if (header.version == kFormatVersion1) append_varint(out, header.record_count);
}

void append_record_head(std::vector<std::uint8_t>& out, const RecordHead& record) {
  out.push_back(static_cast<std::uint8_t>(record.kind));
  if (record.kind == RecordKind::copy) append_varint(out, record.source_offset);
  append_varint(out, record.size);
}

Decoded<DeltaHeader> decode_header(ByteSpan bytes, std::optional<std::uint64_t> file_size) {
  Cursor in(bytes, 0);
  std::array<std::uint8_t, kMagic.size()> magic;
  in.read(magic.data(), magic.size(), "the magic number");
  if (magic != kMagic) throw DeltaFormatError("not a varnick delta (bad magic number)", 0);
  DeltaHeader header;
  const std::uint64_t version_offset = in.offset();
  header.version = in.varint("the format version");
  if (header.version != kFormatVersion1 && header.version != kFormatVersion2 && header.version != kFormatVersion3) {
    throw DeltaFormatError("unsupported format version " + std::to_string(header.version), version_offset);
  }
  const std::uint64_t block_offset = in.offset();
  header.block_size = in.varint("the block length");
  if (header.block_size == 0 || header.block_size > kMaxBlockLength) {
    throw DeltaFormatError("block length " + std::to_string(header.block_size) + " out of range", block_offset);
  }
  header.source_size = in.varint("the source size");
  in.read(header.source_sha256.data(), header.source_sha256.size(), "the source digest");
  header.target_size = in.varint("the target size");
  in.read(header.target_sha256.data(), header.target_sha256.size(), "the target digest");
  // Versions 2 and 3 count their instructions batch by batch.
  if (header.version != kFormatVersion1) return {header, in.consumed()};
  const std::uint64_t count_offset = in.offset();
  header.record_count = in.varint("the record count");
  if (file_size) {
    const std::uint64_t left = *file_size > in.offset() ? *file_size - in.offset() : 0;
    if (header.record_count > left / kSmallestRecordBytes) {
      throw DeltaFormatError("record count " + std::to_string(header.record_count) + " cannot fit in the file",
                             count_offset);
    }
  }
  return {header, in.consumed()};
}

Decoded<RecordHead> decode_record_head(ByteSpan bytes, std::uint64_t offset) {
  Cursor in(bytes, offset);
  const std::uint8_t kind = in.byte("a record");
  RecordHead record;
  if (kind == static_cast<std::uint8_t>(RecordKind::copy)) {
    record.kind = RecordKind::copy;
    record.source_offset = in.varint("a copy's source offset");
    record.size = in.varint("a copy's size");
  } else if (kind == static_cast<std::uint8_t>(RecordKind::new_data)) {
    record.kind = RecordKind::new_data;
    record.size = in.varint("a new-data size");
  } else {
    throw DeltaFormatError("unknown record kind " + std::to_string(kind), offset);
  }
  return {record, in.consumed()};
}

void RecordChecker::check(const RecordHead& record, std::uint64_t offset, std::uint64_t data_offset) {
  if (record.kind != RecordKind::new_data) {
    if (record.period != 0 && record.period >= record.size) {
      throw DeltaFormatError("repeated copy whose period is not shorter than it", offset);
    }
    const std::uint64_t span = record.period != 0 ? record.period : record.size;
    if (record.source_offset > header_.source_size || span > header_.source_size - record.source_offset) {
      throw DeltaFormatError("copy reaches past the end of the source", offset);
    }
  } else if (file_size_ && record.size > (*file_size_ > data_offset ? *file_size_ - data_offset : 0)) {
    data_ended(offset);
  }
  if (record.size == 0) throw DeltaFormatError("empty record", offset);
  if (record.size > header_.target_size - covered_) {
    throw DeltaFormatError("records reach past the declared target size", offset);
  }
  covered_ += record.size;
}

void RecordChecker::data_ended(std::uint64_t offset) {
  throw DeltaFormatError("new data runs past the end of the file", offset);
}

void RecordChecker::finish(std::uint64_t offset, bool bytes_follow) const {
  if (covered_ != header_.target_size) {
    throw DeltaFormatError("records cover " + std::to_string(covered_) + " bytes, the header declares " +
                               std::to_string(header_.target_size),
                           offset);
  }
  if (bytes_follow) throw DeltaFormatError("trailing bytes after the last record", offset);
}

std::vector<std::uint8_t> encode_delta(const DeltaContents& contents) {
  if (contents.header.record_count != contents.records.size()) {
    throw std::invalid_argument("the header's record count differs from the records given");
  }
  std::vector<std::uint8_t> out;
  append_header(out, contents.header);
  for (const DeltaRecord& record : contents.records) {
    const bool is_new = record.head.kind == RecordKind::new_data;
    if (record.data.size() != (is_new ? record.head.size : 0)) {
      throw std::invalid_argument("a record's bytes differ from its size");
    }
    append_record_head(out, record.head);
    append_bytes(out, record.data.data(), record.data.size());
  }
  return out;
}

DeltaContents decode_delta(ByteSpan bytes) {
  DeltaContents contents;
  const auto header = decode_header(bytes, bytes.size());
  contents.header = header.value;
  if (contents.header.version != kFormatVersion1) {
    throw DeltaFormatError("a version 2 delta is read as a stream, not decoded whole", 8);
  }
  RecordChecker checker(contents.header, bytes.size());
  std::size_t at = header.length;
  for (std::uint64_t i = 0; i < contents.header.record_count; ++i) {
    const auto head = decode_record_head(bytes.subspan(at), at);
    const std::size_t data_at = at + head.length;
    checker.check(head.value, at, data_at);
    DeltaRecord record{head.value, {}};
    if (head.value.kind == RecordKind::new_data) {
      // Checked above to lie inside `bytes`.
      record.data = bytes.subspan(data_at, static_cast<std::size_t>(head.value.size));
    }
    contents.records.push_back(record);
    at = data_at + record.data.size();
  }
  checker.finish(at, at < bytes.size());
  return contents;
}

}  // namespace varnick::delta
