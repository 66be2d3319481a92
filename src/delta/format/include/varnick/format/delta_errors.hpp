// How the delta layer gives up, besides DeltaFormatError (delta_format.hpp):
// a problem with one named file, a failed comparison, or an interruption.
#pragma once

#include <atomic>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "varnick/engine.hpp"

namespace varnick::delta {

// A problem that concerns one file. The message is `before`, the quoted
// name, then `after`: "cannot write 'x': No space left on device" (without
// quotes when the name is empty: "cannot write standard output: ..."). Callers
// that show names to people rebuild it with their own rendering of the name.
class FileProblem : public std::runtime_error {
 public:
  FileProblem(std::string before, std::string path, std::string after)
      : std::runtime_error(before + (path.empty() ? std::string() : "'" + path + "'") + after),
        before_(std::move(before)),
        path_(std::move(path)),
        after_(std::move(after)) {}

  const std::string& before() const noexcept { return before_; }
  const std::string& path() const noexcept { return path_; }
  const std::string& after() const noexcept { return after_; }

 private:
  std::string before_, path_, after_;
};

// A problem the system reported, with its error number kept for callers
// that raise it by kind (the Python module's OSError subclasses).
class SystemProblem : public FileProblem {
 public:
  SystemProblem(std::string before, std::string path, std::string after, int error_number)
      : FileProblem(std::move(before), std::move(path), std::move(after)), error_number_(error_number) {}
  int error_number() const noexcept { return error_number_; }

 private:
  int error_number_;
};

// "cannot write 'x': <the system's reason for error_number>"; with an empty
// path, "cannot write: <reason>" (so the action may name the file itself).
SystemProblem system_problem(const std::string& action, const std::string& path, int error_number);

// Rebuilt bytes whose SHA-256 is not the one the delta recorded: the source
// or the delta changed while the target was rebuilt, or the delta lies.
class RebuiltMismatch : public FileProblem {
 public:
  using FileProblem::FileProblem;
};

// A source that is not the one a delta was made from: its size or SHA-256
// differs from the delta's header.
class WrongSource : public FileProblem {
 public:
  using FileProblem::FileProblem;
};

// A failure in the engine's own terms: an input that cannot be opened or
// read, or a comparison that failed (out of memory, too many blocks).
class EngineError : public std::exception {
 public:
  explicit EngineError(Error error) : error_(std::move(error)) {}
  const char* what() const noexcept override { return "engine error"; }
  const Error& error() const noexcept { return error_; }

 private:
  Error error_;
};

// The caller's cancellation flag was raised (a signal, usually).
class Cancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "cancelled"; }
};

// Throws Cancelled once `flag` (which may be null) reads true.
inline void check_cancelled(const std::atomic<bool>* flag) {
  if (flag != nullptr && flag->load(std::memory_order_relaxed)) throw Cancelled();
}

}  // namespace varnick::delta
