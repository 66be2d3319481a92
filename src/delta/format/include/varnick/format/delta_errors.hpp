// How the delta and signature layers give up: a Problem (with a file, or
// with the bytes of a delta or signature), a failed comparison in the
// engine's own terms, or an interruption.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "varnick/engine.hpp"

namespace varnick::delta {

enum class ProblemKind {
  file,               // a file cannot be opened, read or written, or changed while read
  wrong_source,       // a delta applied to a source it was not made from
  rebuilt_mismatch,   // rebuilt bytes whose SHA-256 is not the one recorded
  corrupt_delta,      // bytes that break the delta format
  corrupt_signature,  // bytes that break the signature format
};

// The one problem type of the delta and signature layers; callers tell the
// cases apart by kind(). A problem with a file reads `before`, the quoted
// name, then `after`: "cannot write 'x': No space left on device" (without
// quotes when the name is empty: "cannot write standard output: ..."), and
// callers that show names to people rebuild it with their own rendering of
// the name. A problem with a format's bytes reads "PROBLEM at byte N", its
// offset().
class Problem : public std::runtime_error {
 public:
  Problem(ProblemKind kind, std::string before, std::string path, std::string after, int error_number = 0)
      : std::runtime_error(before + (path.empty() ? std::string() : "'" + path + "'") + after),
        kind_(kind),
        before_(std::move(before)),
        path_(std::move(path)),
        after_(std::move(after)),
        error_number_(error_number) {}
  Problem(ProblemKind kind, const std::string& problem, std::uint64_t offset)
      : std::runtime_error(problem + " at byte " + std::to_string(offset)),
        kind_(kind),
        before_(problem),
        offset_(offset) {}

  ProblemKind kind() const noexcept { return kind_; }
  const std::string& before() const noexcept { return before_; }
  const std::string& path() const noexcept { return path_; }
  const std::string& after() const noexcept { return after_; }
  // The system's error number, 0 when it gave none.
  int error_number() const noexcept { return error_number_; }
  // Where in a delta or signature the problem was found.
  std::optional<std::uint64_t> offset() const noexcept { return offset_; }
  // A format problem without its offset: "batch count out of range".
  const std::string& problem() const noexcept { return before_; }

 private:
  ProblemKind kind_;
  std::string before_, path_, after_;
  int error_number_ = 0;
  std::optional<std::uint64_t> offset_;
};

// The ways of saying each kind, for the throwing side.
class FileProblem : public Problem {
 public:
  FileProblem(std::string before, std::string path, std::string after)
      : Problem(ProblemKind::file, std::move(before), std::move(path), std::move(after)) {}

 protected:
  FileProblem(ProblemKind kind, std::string before, std::string path, std::string after, int error_number)
      : Problem(kind, std::move(before), std::move(path), std::move(after), error_number) {}
};

// A problem the system reported, with its error number kept for callers
// that raise it by kind (the Python module's OSError subclasses).
class SystemProblem : public FileProblem {
 public:
  SystemProblem(std::string before, std::string path, std::string after, int error_number)
      : FileProblem(ProblemKind::file, std::move(before), std::move(path), std::move(after), error_number) {}
};

// "cannot write 'x': <the system's reason for error_number>"; with an empty
// path, "cannot write: <reason>" (so the action may name the file itself).
SystemProblem system_problem(const std::string& action, const std::string& path, int error_number);

// Rebuilt bytes whose SHA-256 is not the one the delta recorded: the source
// or the delta changed while the target was rebuilt, or the delta lies.
class RebuiltMismatch : public FileProblem {
 public:
  RebuiltMismatch(std::string before, std::string path, std::string after)
      : FileProblem(ProblemKind::rebuilt_mismatch, std::move(before), std::move(path), std::move(after), 0) {}
};

// A source that is not the one a delta was made from: its size or SHA-256
// differs from the delta's header.
class WrongSource : public FileProblem {
 public:
  WrongSource(std::string before, std::string path, std::string after)
      : FileProblem(ProblemKind::wrong_source, std::move(before), std::move(path), std::move(after), 0) {}
};

// Bytes that break the delta format, at byte `offset` of the delta.
class DeltaFormatError : public Problem {
 public:
  DeltaFormatError(const std::string& problem, std::uint64_t offset)
      : Problem(ProblemKind::corrupt_delta, problem, offset) {}
  std::uint64_t offset() const noexcept { return *Problem::offset(); }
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

// Throws what an engine call that failed with `error` (none: it did not)
// says: Cancelled for a raised cancel flag, EngineError for the rest.
inline void throw_if_failed(const std::optional<Error>& error) {
  if (!error) return;
  if (error->kind == ErrorKind::cancelled) throw Cancelled();
  throw EngineError(*error);
}

// Throws Cancelled once `flag` (which may be null) reads true.
inline void check_cancelled(const std::atomic<bool>* flag) {
  if (flag != nullptr && flag->load(std::memory_order_relaxed)) throw Cancelled();
}

}  // namespace varnick::delta
