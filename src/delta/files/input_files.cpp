#include "varnick/files/input_files.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varnick::delta {

UniqueDescriptor open_stream(const std::string& name, const std::atomic<bool>* cancel) {
  if (name == "-") return UniqueDescriptor();
  int fd;
  do {
    fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 && errno == EINTR) check_cancelled(cancel);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw system_problem("cannot open", name, errno);
  UniqueDescriptor stream(fd);
  struct stat status;
  if (::fstat(fd, &status) != 0) throw system_problem("cannot read", name, errno);
  if (S_ISDIR(status.st_mode)) throw system_problem("cannot read", name, EISDIR);
  return stream;
}

bool length_known_only_by_reading(const FileInput& input) noexcept {
  struct stat status;
  return ::fstat(input.descriptor(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size == 0;
}

namespace {

// A block device's size now, without moving the descriptor's position
// (which the input reads on from).
std::optional<std::uint64_t> device_size(int fd) noexcept {
  std::uint64_t bytes = 0;
  if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0) return std::nullopt;
  return bytes;
}

}  // namespace

UnchangedCheck::UnchangedCheck(const FileInput& input, const char* what)
    : input_(input), what_(what), before_(input.stamp()) {
  struct stat status;
  if (::fstat(input.descriptor(), &status) != 0) return;
  if (S_ISBLK(status.st_mode)) {
    length_ = Length::device_size;
  } else if (length_known_only_by_reading(input)) {
    // (An empty file that grows changes its stamp.)
    length_ = Length::unknown;
  }
}

void UnchangedCheck::check(std::uint64_t size) const {
  const auto now = input_.stamp();
  bool same = before_ && now == before_;
  if (same && length_ == Length::stat_size) same = now->size == size;
  if (same && length_ == Length::device_size) {
    same = input_.size_hint() == size && device_size(input_.descriptor()) == size;
  }
  if (!same) {
    throw FileProblem("", input_.name(), std::string(" changed while it was read; no ") + what_ + " written");
  }
}

}  // namespace varnick::delta
