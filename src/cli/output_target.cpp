#include "output_target.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "varnick/format/delta_errors.hpp"
#include "standard_output.hpp"

namespace varnick::cli {

namespace {

// Whether the process may not write the existing file of `plan`, or, for
// root, who may write anything, whether its mode lets no one write it.
bool write_protected(const delta::OutputPlan& plan) {
  if (!plan.exists) return false;
  if (::geteuid() == 0) return (plan.mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
  return ::faccessat(AT_FDCWD, plan.final_path.c_str(), W_OK, AT_EACCESS) != 0 && errno == EACCES;
}

}  // namespace

std::optional<delta::OutputPlan> plan_output(const std::string& name, const char* what,
                                             const std::vector<delta::FileId>& inputs, bool force) {
  if (name != "-") {
    delta::OutputPlan plan = delta::plan_output(name, inputs);
    if (!force && write_protected(plan)) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(plan.mode));
      throw delta::FileProblem("refusing to replace ", name,
                               std::string(": it is write-protected (mode ") + mode + "); --force replaces it");
    }
    return plan;
  }
  // A closed standard output was given /dev/null at start (main()), which
  // no write gets through: say why rather than fail at the end.
  if (standard_descriptor_was_closed(STDOUT_FILENO)) {
    throw delta::FileProblem(std::string("cannot write ") + what + " to standard output: it is closed", "", "");
  }
  if (::isatty(STDOUT_FILENO)) {
    throw delta::FileProblem(std::string("refusing to write ") + what + " to a terminal; redirect standard output",
                             "", "");
  }
  struct stat status;
  if (::fstat(STDOUT_FILENO, &status) == 0) {
    for (const delta::FileId& input : inputs) {
      if (input.same_file(status)) {
        throw delta::FileProblem("refusing to write standard output: it is the same file as " + input.role, "", "");
      }
    }
  }
  return std::nullopt;
}

void write_output(std::optional<delta::OutputPlan> plan, const std::vector<delta::FileId>& inputs,
                  const std::atomic<bool>* cancel, const std::function<void(delta::ByteSink&)>& write,
                  const std::function<void()>& check) {
  if (!plan) {
    delta::DescriptorSink out(STDOUT_FILENO, "", cancel);
    write(out);
    out.flush();
    check();
    return;
  }
  delta::AtomicOutput out(std::move(*plan), inputs, cancel);
  write(out);
  out.flush();
  check();
  out.commit();
}

delta::UniqueDescriptor open_stream(const std::string& name, const char* what, const std::atomic<bool>* cancel) {
  if (name == "-") {
    if (standard_descriptor_was_closed(STDIN_FILENO)) {
      throw delta::FileProblem(std::string("cannot read ") + what + " from standard input: it is closed", "", "");
    }
    // Nobody types a delta: a terminal there is a redirection forgotten,
    // which would otherwise wait in silence.
    if (::isatty(STDIN_FILENO)) {
      throw delta::FileProblem(std::string("refusing to read ") + what + " from a terminal; redirect standard input",
                               "", "");
    }
    return delta::UniqueDescriptor();
  }
  return delta::open_stream(name, cancel);
}

ReadOnce::ReadOnce(FileInput& file) : file_(file) {
  if (!delta::length_known_only_by_reading(file)) return;
  constexpr std::size_t kPiece = 64 << 10;
  for (;;) {
    const std::size_t at = bytes_.size();
    bytes_.resize(at + kPiece);
    const std::size_t n = file.read_at(bytes_.data() + at, kPiece, at);
    bytes_.resize(at + n);
    if (file.read_failed()) throw delta::EngineError(file.read_error());
    if (n < kPiece) break;
    if (bytes_.size() > kLargestHeld) {
      bytes_ = {};
      return;
    }
  }
  held_.emplace(std::span<const std::uint8_t>(bytes_), file.name());
}

}  // namespace varnick::cli
