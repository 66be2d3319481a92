#include "input_files.hpp"

#include <fcntl.h>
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

void UnchangedCheck::check(std::uint64_t size) const {
  const auto now = input_.stamp();
  if (!before_ || now != before_ || now->size != size) {
    throw FileProblem("", input_.name(), std::string(" changed while it was read; no ") + what_ + " written");
  }
}

}  // namespace varnick::delta
