#include "delta_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "input_file.hpp"

namespace varnick::delta {

namespace {

constexpr std::size_t kIoBytes = 1 << 20;
// Every record takes at least three bytes: its kind, one varint byte, and
// one more (a second varint, or a byte of new data).
constexpr std::uint64_t kSmallestRecord = 3;
constexpr std::uint64_t kMaxBlockSize = std::uint64_t{1} << 26;

// Sequential reads with the offset of the next byte, for error messages.
class ByteReader {
 public:
  explicit ByteReader(const std::string& path) : file_(path), buffer_(kIoBytes) {
    if (!file_.is_open() || file_.is_directory()) throw DeltaError("Can't open file: " + path);
    size_ = file_.size_hint();
    path_ = path;
  }

  std::uint64_t offset() const noexcept { return offset_; }
  std::uint64_t remaining() const noexcept { return size_ > offset_ ? size_ - offset_ : 0; }

  // Copies `length` bytes out, or throws at the offset where the file ended.
  void read(void* out, std::size_t length, const char* what) {
    auto* bytes = static_cast<std::uint8_t*>(out);
    while (length > 0) {
      if (position_ == filled_ && !refill()) throw DeltaFormatError(std::string("file ends inside ") + what, offset_);
      const std::size_t piece = std::min(length, filled_ - position_);
      std::memcpy(bytes, buffer_.data() + position_, piece);
      position_ += piece;
      offset_ += piece;
      bytes += piece;
      length -= piece;
    }
  }

  std::uint8_t byte(const char* what) {
    std::uint8_t value;
    read(&value, 1, what);
    return value;
  }

  // Unsigned LEB128: seven bits per byte, low bits first, at most ten bytes.
  std::uint64_t varint(const char* what) {
    const std::uint64_t start = offset_;
    std::uint64_t value = 0;
    for (unsigned shift = 0;; shift += 7) {
      const std::uint8_t b = byte(what);
      if (shift == 63 && b > 1) throw DeltaFormatError(std::string(what) + " overflows 64 bits", start);
      value |= std::uint64_t{b & 0x7Fu} << shift;
      if ((b & 0x80) == 0) {
        if (b == 0 && shift > 0) throw DeltaFormatError(std::string(what) + " is not in its shortest form", start);
        return value;
      }
    }
  }

  // Hands `length` bytes to `sink` in pieces, never holding more than the
  // buffer, or throws where the file ended.
  template <typename Sink>
  void stream(std::uint64_t length, const char* what, Sink&& sink) {
    while (length > 0) {
      if (position_ == filled_ && !refill()) throw DeltaFormatError(std::string("file ends inside ") + what, offset_);
      const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(length, filled_ - position_));
      sink(buffer_.data() + position_, piece);
      position_ += piece;
      offset_ += piece;
      length -= piece;
    }
  }

  bool at_end() {
    return position_ == filled_ && !refill();
  }

 private:
  bool refill() {
    filled_ = file_.read(buffer_.data(), buffer_.size());
    position_ = 0;
    if (file_.read_failed()) throw DeltaError("Can't read file: " + path_);
    return filled_ > 0;
  }

  InputFile file_;
  std::vector<std::uint8_t> buffer_;
  std::size_t position_ = 0;
  std::size_t filled_ = 0;
  std::uint64_t offset_ = 0;
  std::uint64_t size_ = 0;
  std::string path_;
};

// A file written beside its final name and renamed into place by commit();
// removed if never committed.
class AtomicOutput {
 public:
  explicit AtomicOutput(const std::string& path) : path_(path) {
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    temporary_ = (slash == std::string::npos ? std::string() : folder) + "." + name + ".varnick-XXXXXX";
    fd_ = ::mkstemp(temporary_.data());
    if (fd_ < 0) throw DeltaError("Can't write file: " + path + " (" + std::strerror(errno) + ")");
    buffer_.reserve(kIoBytes);
  }
  ~AtomicOutput() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(temporary_.c_str());
  }
  AtomicOutput(const AtomicOutput&) = delete;
  AtomicOutput& operator=(const AtomicOutput&) = delete;

  void write(const void* data, std::size_t length) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (buffer_.size() + length > kIoBytes) flush();
    if (length >= kIoBytes) {
      write_all(bytes, length);
    } else {
      buffer_.insert(buffer_.end(), bytes, bytes + length);
    }
  }
  void varint(std::uint64_t value) {
    std::uint8_t bytes[10];
    std::size_t n = 0;
    do {
      bytes[n] = static_cast<std::uint8_t>(value & 0x7F);
      value >>= 7;
      if (value != 0) bytes[n] |= 0x80;
      ++n;
    } while (value != 0);
    write(bytes, n);
  }

  void commit() {
    flush();
    // mkstemp made the file private; give it the mode a new file would get.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd_, 0666 & ~mask) != 0 || ::fsync(fd_) != 0 || ::close(fd_) != 0) {
      fd_ = -1;
      throw DeltaError("Can't write file: " + path_ + " (" + std::strerror(errno) + ")");
    }
    fd_ = -1;
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
      throw DeltaError("Can't write file: " + path_ + " (" + std::strerror(errno) + ")");
    }
    committed_ = true;
  }

 private:
  void flush() {
    write_all(buffer_.data(), buffer_.size());
    buffer_.clear();
  }
  void write_all(const std::uint8_t* bytes, std::size_t length) {
    while (length > 0) {
      const ssize_t n = ::write(fd_, bytes, length);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw DeltaError("Can't write file: " + path_ + " (" + std::strerror(errno) + ")");
      bytes += n;
      length -= static_cast<std::size_t>(n);
    }
  }

  std::string path_;
  std::string temporary_;
  int fd_ = -1;
  bool committed_ = false;
  std::vector<std::uint8_t> buffer_;
};

struct FileSummary {
  std::uint64_t size = 0;
  Sha256Digest sha256{};
};

FileSummary summarise(const std::string& path) {
  InputFile file(path);
  if (!file.is_open() || file.is_directory()) throw DeltaError("Can't open file: " + path);
  std::vector<std::uint8_t> buffer(kIoBytes);
  Sha256 hash;
  FileSummary summary;
  for (;;) {
    const std::size_t n = file.read(buffer.data(), buffer.size());
    if (file.read_failed()) throw DeltaError("Can't read file: " + path);
    hash.update(buffer.data(), n);
    summary.size += n;
    if (n < buffer.size()) break;
  }
  summary.sha256 = hash.finish();
  return summary;
}

void read_exactly(InputFile& file, void* out, std::size_t length, std::uint64_t offset, const std::string& path) {
  if (file.read_at(out, length, offset) != length) {
    if (file.read_failed()) throw DeltaError("Can't read file: " + path);
    throw DeltaError("file changed while it was read: " + path);
  }
}

struct RecordHead {
  bool is_new = false;
  std::uint64_t source_offset = 0;
  std::uint64_t size = 0;
};

DeltaHeader read_header(ByteReader& in) {
  char magic[sizeof kMagic];
  in.read(magic, sizeof magic, "the magic number");
  if (std::memcmp(magic, kMagic, sizeof magic) != 0) throw DeltaFormatError("not a varnick delta (bad magic number)", 0);
  DeltaHeader header;
  const std::uint64_t version_offset = in.offset();
  header.version = in.varint("the format version");
  if (header.version != kFormatVersion) {
    throw DeltaFormatError("unsupported format version " + std::to_string(header.version), version_offset);
  }
  const std::uint64_t block_offset = in.offset();
  header.block_size = in.varint("the block length");
  if (header.block_size == 0 || header.block_size > kMaxBlockSize) {
    throw DeltaFormatError("block length " + std::to_string(header.block_size) + " out of range", block_offset);
  }
  header.source_size = in.varint("the source size");
  in.read(header.source_sha256.data(), header.source_sha256.size(), "the source digest");
  header.target_size = in.varint("the target size");
  in.read(header.target_sha256.data(), header.target_sha256.size(), "the target digest");
  const std::uint64_t count_offset = in.offset();
  header.record_count = in.varint("the record count");
  if (header.record_count > in.remaining() / kSmallestRecord) {
    throw DeltaFormatError("record count " + std::to_string(header.record_count) + " cannot fit in the file",
                           count_offset);
  }
  return header;
}

// Reads one record's kind and sizes and checks them against the header and
// the bytes of the target covered so far; the new bytes themselves follow.
RecordHead read_record(ByteReader& in, const DeltaHeader& header, std::uint64_t covered) {
  const std::uint64_t start = in.offset();
  const std::uint8_t kind = in.byte("a record");
  RecordHead record;
  if (kind == 0) {
    record.source_offset = in.varint("a copy's source offset");
    record.size = in.varint("a copy's size");
    if (record.source_offset > header.source_size || record.size > header.source_size - record.source_offset) {
      throw DeltaFormatError("copy reaches past the end of the source", start);
    }
  } else if (kind == 1) {
    record.is_new = true;
    record.size = in.varint("a new-data size");
    if (record.size > in.remaining()) throw DeltaFormatError("new data runs past the end of the file", start);
  } else {
    throw DeltaFormatError("unknown record kind " + std::to_string(kind), start);
  }
  if (record.size == 0) throw DeltaFormatError("empty record", start);
  if (record.size > header.target_size - covered) {
    throw DeltaFormatError("records reach past the declared target size", start);
  }
  return record;
}

void read_end(ByteReader& in, const DeltaHeader& header, std::uint64_t covered) {
  if (covered != header.target_size) {
    throw DeltaFormatError("records cover " + std::to_string(covered) + " bytes, the header declares " +
                               std::to_string(header.target_size),
                           in.offset());
  }
  const std::uint64_t end = in.offset();
  if (!in.at_end()) throw DeltaFormatError("trailing bytes after the last record", end);
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat first, second;
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

}  // namespace

void write_delta(const std::string& source_path, const std::string& target_path, const DiffResult& result,
                 std::int32_t block_size, const std::string& delta_path) {
  if (!result.error_message.empty()) throw DeltaError(result.error_message);
  const FileSummary source = summarise(source_path);
  const FileSummary target = summarise(target_path);

  AtomicOutput out(delta_path);
  out.write(kMagic, sizeof kMagic);
  out.varint(kFormatVersion);
  out.varint(static_cast<std::uint64_t>(block_size));
  out.varint(source.size);
  out.write(source.sha256.data(), source.sha256.size());
  out.varint(target.size);
  out.write(target.sha256.data(), target.sha256.size());
  out.varint(result.infos.size());

  // The target is read once more in record order: its digest must come out
  // as before, and every copy must still equal the source, or the files
  // changed since they were compared.
  InputFile source_file(source_path);
  InputFile target_file(target_path);
  if (!source_file.is_open()) throw DeltaError("Can't open file: " + source_path);
  if (!target_file.is_open()) throw DeltaError("Can't open file: " + target_path);
  std::vector<std::uint8_t> target_bytes(kIoBytes);
  std::vector<std::uint8_t> source_bytes(kIoBytes);
  Sha256 rehash;
  std::uint64_t covered = 0;
  for (const DiffInfo& info : result.infos) {
    if (info.target_offset != covered || info.target_size == 0) throw DeltaError("records do not tile the target");
    if (info.is_new_data()) {
      out.write("\x01", 1);
      out.varint(info.target_size);
    } else {
      out.write("\x00", 1);
      out.varint(static_cast<std::uint64_t>(info.source_offset));
      out.varint(info.target_size);
    }
    for (std::uint64_t done = 0; done < info.target_size;) {
      const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(kIoBytes, info.target_size - done));
      read_exactly(target_file, target_bytes.data(), piece, info.target_offset + done, target_path);
      rehash.update(target_bytes.data(), piece);
      if (info.is_new_data()) {
        out.write(target_bytes.data(), piece);
      } else {
        read_exactly(source_file, source_bytes.data(), piece, static_cast<std::uint64_t>(info.source_offset) + done,
                     source_path);
        if (std::memcmp(source_bytes.data(), target_bytes.data(), piece) != 0) {
          throw DeltaError("the files changed while they were compared");
        }
      }
      done += piece;
    }
    covered += info.target_size;
  }
  if (covered != target.size || rehash.finish() != target.sha256) {
    throw DeltaError("the files changed while they were compared");
  }
  out.commit();
}

DeltaHeader check_delta(const std::string& delta_path) {
  ByteReader in(delta_path);
  const DeltaHeader header = read_header(in);
  std::uint64_t covered = 0;
  for (std::uint64_t i = 0; i < header.record_count; ++i) {
    const RecordHead record = read_record(in, header, covered);
    if (record.is_new) in.stream(record.size, "new data", [](const std::uint8_t*, std::size_t) {});
    covered += record.size;
  }
  read_end(in, header, covered);
  return header;
}

void apply_delta(const std::string& source_path, const std::string& delta_path, const std::string& output_path) {
  if (same_file(output_path, source_path) || same_file(output_path, delta_path)) {
    throw DeltaError("the output must not be the source or the delta: " + output_path);
  }
  const DeltaHeader header = check_delta(delta_path);
  const FileSummary source = summarise(source_path);
  if (source.size != header.source_size || source.sha256 != header.source_sha256) {
    throw DeltaError("wrong source: " + source_path + " has " + std::to_string(source.size) + " bytes and SHA-256 " +
                     to_hex(source.sha256) + ", the delta was made from " + std::to_string(header.source_size) +
                     " bytes with SHA-256 " + to_hex(header.source_sha256));
  }

  InputFile source_file(source_path);
  if (!source_file.is_open()) throw DeltaError("Can't open file: " + source_path);
  ByteReader in(delta_path);
  read_header(in);
  AtomicOutput out(output_path);
  Sha256 hash;
  std::vector<std::uint8_t> copy(kIoBytes);
  std::uint64_t covered = 0;
  for (std::uint64_t i = 0; i < header.record_count; ++i) {
    const RecordHead record = read_record(in, header, covered);
    if (record.is_new) {
      in.stream(record.size, "new data", [&](const std::uint8_t* bytes, std::size_t length) {
        hash.update(bytes, length);
        out.write(bytes, length);
      });
    } else {
      for (std::uint64_t done = 0; done < record.size;) {
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(kIoBytes, record.size - done));
        read_exactly(source_file, copy.data(), piece, record.source_offset + done, source_path);
        hash.update(copy.data(), piece);
        out.write(copy.data(), piece);
        done += piece;
      }
    }
    covered += record.size;
  }
  read_end(in, header, covered);
  if (hash.finish() != header.target_sha256) {
    throw DeltaError("the rebuilt file does not have the recorded SHA-256 (did the source or the delta change?)");
  }
  out.commit();
}

}  // namespace varnick::delta
