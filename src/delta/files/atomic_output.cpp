#include "varnick/files/atomic_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "varnick/format/delta_errors.hpp"
#include "varnick/files/temporary_registry.hpp"

namespace varnick::delta {

namespace {

constexpr char kTemporaryInfix[] = ".varnick-";
constexpr std::size_t kRandomCharacters = 6;

const char* file_type(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a pipe";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Refuses `status` (of the output's name) when it is one of the inputs.
void check_not_an_input(const std::string& path, const struct stat& status, std::span<const FileId> inputs) {
  for (const FileId& input : inputs) {
    if (input.same_file(status)) {
      throw FileProblem("refusing to write ", path, ": it is the same file as " + input.role);
    }
  }
}

std::string random_suffix() {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[kRandomCharacters];
  // /dev/urandom rather than getrandom(), which glibc has only since 2.25:
  // the release wheels run on glibc 2.17.
  bool random = false;
  if (const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC); fd >= 0) {
    random = ::read(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
    ::close(fd);
  }
  if (!random) {
    // No entropy source: the clock and the process still make collisions
    // rare, and O_EXCL makes them harmless.
    unsigned long long seed = static_cast<unsigned long long>(::getpid()) * 2654435761u ^
                              static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&bytes));
    for (unsigned char& b : bytes) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      b = static_cast<unsigned char>(seed >> 56);
    }
  }
  std::string suffix;
  for (unsigned char b : bytes) suffix += kLetters[b % (sizeof kLetters - 1)];
  return suffix;
}

}  // namespace

std::string temporary_name(const std::string& final_path, const std::string& suffix, std::size_t name_max) {
  const auto slash = final_path.rfind('/');
  const std::string prefix = slash == std::string::npos ? std::string() : final_path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? final_path : final_path.substr(slash + 1);
  const std::size_t extra = 1 + (sizeof kTemporaryInfix - 1) + suffix.size();
  if (name.size() + extra > name_max) {
    std::size_t keep = name_max > extra ? name_max - extra : 0;
    // Cut between characters, not inside a UTF-8 sequence.
    while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    name.resize(keep);
  }
  return prefix + "." + name + kTemporaryInfix + suffix;
}

OutputPlan plan_output(const std::string& path, std::span<const FileId> inputs) {
  OutputPlan plan;
  plan.path = path;
  plan.final_path = path;
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno != ENOENT) throw system_problem("cannot write", path, errno);
    return plan;  // a new file; its folder is checked when the temporary is made
  }
  if (S_ISLNK(status.st_mode)) {
    // The link stays; the file it points to is replaced.
    if (::stat(path.c_str(), &status) != 0) {
      if (errno == ENOENT) throw FileProblem("cannot write ", path, ": a symbolic link to a missing file");
      throw system_problem("cannot write", path, errno);
    }
    if (S_ISREG(status.st_mode)) {
      const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
      if (!resolved) throw system_problem("cannot write", path, errno);
      plan.final_path = resolved.get();
      if (::lstat(plan.final_path.c_str(), &status) != 0) throw system_problem("cannot write", path, errno);
    }
  }
  if (!S_ISREG(status.st_mode)) {
    throw FileProblem("refusing to replace ", path, std::string(": ") + file_type(status.st_mode) +
                                                        ", not a regular file");
  }
  check_not_an_input(path, status, inputs);
  plan.exists = true;
  // Permission bits and the sticky bit; never set-user-ID or set-group-ID on
  // a file this process wrote.
  plan.mode = status.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO | S_ISVTX);
  plan.owner = status.st_uid;
  plan.group = status.st_gid;
  return plan;
}

AtomicOutput::AtomicOutput(OutputPlan plan, std::span<const FileId> inputs, const std::atomic<bool>* cancel)
    : plan_(std::move(plan)), inputs_(inputs.begin(), inputs.end()), cancel_(cancel) {
  const std::string folder = folder_of(plan_.final_path);
  long name_max = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  if (name_max <= 0) name_max = NAME_MAX;
  // Private while it is written when it replaces a file: the old file's
  // mode may be stricter than the umask's.
  const mode_t mode = plan_.exists ? S_IRUSR | S_IWUSR : 0666;
  for (int attempt = 0;; ++attempt) {
    std::string name = temporary_name(plan_.final_path, random_suffix(), static_cast<std::size_t>(name_max));
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
    if (fd >= 0) {
      temporary_.path = std::move(name);
      fd_ = UniqueDescriptor(fd);
      break;
    }
    if (errno != EEXIST || attempt == 100) throw system_problem("cannot write", plan_.path, errno);
  }
  temporary_.registry_slot = register_temporary(temporary_.path.c_str());
  sink_.emplace(fd_.get(), plan_.path, cancel_, /*write_back=*/true, plan_.sparse);
}

AtomicOutput::~AtomicOutput() = default;

AtomicOutput::TemporaryName::~TemporaryName() {
  if (!path.empty() && !renamed) ::unlink(path.c_str());
  unregister_temporary(registry_slot);
}

bool AtomicOutput::keep_as(const std::string& path) noexcept {
  if (temporary_.renamed || ::rename(temporary_.path.c_str(), path.c_str()) != 0) return false;
  temporary_.renamed = true;
  return true;
}

void AtomicOutput::commit() {
  sink_->flush();
  const int fd = fd_.get();
  if (plan_.exists) {
    // As root, the owner stays; otherwise at least the group where we are
    // in it. Either may be refused: the file is then ours.
    if (::fchown(fd, plan_.owner, plan_.group) != 0) {
      [[maybe_unused]] const int group_kept = ::fchown(fd, static_cast<uid_t>(-1), plan_.group);
    }
    if (::fchmod(fd, plan_.mode) != 0) throw system_problem("cannot write", plan_.path, errno);
  }
  if (::fsync(fd) != 0 && errno != EINVAL) throw system_problem("cannot write", plan_.path, errno);
  if (const int error_number = fd_.close(); error_number != 0) {
    throw system_problem("cannot write", plan_.path, error_number);
  }
  // The name may have been taken meanwhile by something that must not be
  // replaced.
  struct stat status;
  if (::lstat(plan_.final_path.c_str(), &status) == 0) {
    if (!S_ISREG(status.st_mode)) {
      throw FileProblem("refusing to replace ", plan_.path, ": it is no longer a regular file");
    }
    check_not_an_input(plan_.path, status, inputs_);
  }
  check_cancelled(cancel_);
  if (::rename(temporary_.path.c_str(), plan_.final_path.c_str()) != 0) {
    throw system_problem("cannot write", plan_.path, errno);
  }
  temporary_.renamed = true;
}

}  // namespace varnick::delta
