// The delta functions: delta, patch, signature and delta_from_signature over
// buffers read in place, and their file_ twins over paths and file objects.
// Each checks its arguments with the lock held, then does its work with the
// lock released through the delta layer's own entry points (the same ones
// the command calls), so that the outputs keep the command's promises and
// a new format version reaches Python with nothing to change here.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "arguments.hpp"
#include "varnick/files/atomic_output.hpp"
#include "buffer_argument.hpp"
#include "bytes_output.hpp"
#include "call_watch.hpp"
#include "varnick/files/delta_patch.hpp"
#include "varnick/making/delta_writer.hpp"
#include "varnick/files/descriptor_stream.hpp"
#include "exception_mapping.hpp"
#include "fetch_block_size.hpp"
#include "varnick/files/input_files.hpp"
#include "module_functions.hpp"
#include "python_handles.hpp"
#include "python_streams.hpp"
#include "signature_delta.hpp"
#include "signature_reader.hpp"
#include "signature_writer.hpp"
#include "watched_io.hpp"

namespace varnick::python {

unsigned long main_thread_ident = 0;

namespace {

// Runs `work` with the lock released. True when it succeeded; else false
// with the Python exception set: the one the watch kept (what a callable or
// a file object raised, KeyboardInterrupt), or the translation of what the
// work threw. Every C++ object of the work is gone before the lock is taken
// again, temporaries included.
template <typename Work>
bool run_released(CallWatch& watch, const StreamNames& names, Work&& work) {
  std::exception_ptr failure;
  {
    ReleasedLock unlocked;
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (watch.restore_error()) return false;
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (...) {
      raise_current_exception(names);
    }
    return false;
  }
  return true;
}

DiffOptions watched_options(const CallWatch& watch, unsigned threads) {
  DiffOptions options;
  options.threads = threads;
  options.progress = watch.progress();
  options.checkpoint = watch.checkpoint();
  options.cancel = watch.cancel();
  return options;
}

// The names a message gives the delta and the signature.
StreamNames names_of(const StreamArgument* delta, const StreamArgument* signature) {
  StreamNames names;
  if (delta != nullptr && !delta->is_file()) names.delta = delta->path;
  if (signature != nullptr && !signature->is_file()) names.signature = signature->path;
  return names;
}

// An output file object that is one of the inputs by another name is
// refused, as the command refuses it for standard output.
void refuse_same_file(const std::optional<delta::FileId>& output, const std::vector<delta::FileId>& inputs,
                      const char* what) {
  if (!output) return;
  for (const delta::FileId& input : inputs) {
    if (input.device == output->device && input.inode == output->inode) {
      throw delta::FileProblem(std::string("refusing to write ") + what + ": the file object is the same file as " +
                                   input.role,
                               "", "");
    }
  }
}

// Where a delta or signature of the file functions goes: a path, replaced
// atomically (plan_output refuses a device, a directory, an input), or a
// file object, written as the command writes to standard output.
class OutputStream {
 public:
  OutputStream(const StreamArgument& stream, const std::optional<delta::FileId>& file_identity,
               const std::vector<delta::FileId>& inputs, const char* what, CallWatch& watch)
      : watch_(watch) {
    if (stream.is_file()) {
      refuse_same_file(file_identity, inputs, what);
      writer_.emplace(stream.file, watch);
    } else {
      plan_.emplace(delta::plan_output(stream.path, inputs));
    }
    inputs_ = inputs;
  }

  // Opens the temporary, when the output is a path; from then on sink().
  delta::ByteSink& open() {
    if (writer_) return sink_.emplace(*writer_, watch_);
    file_.emplace(std::move(*plan_), inputs_, watch_.cancel());
    return sink_.emplace(*file_, watch_);
  }
  // Gives the last progress report, then flushes the file object or
  // renames the file into place.
  void finish(std::uint64_t total) {
    sink_->flush();
    watch_.finish_progress(total);
    if (file_) file_->commit();
  }

 private:
  CallWatch& watch_;
  std::vector<delta::FileId> inputs_;
  std::optional<delta::OutputPlan> plan_;
  std::optional<PythonWriter> writer_;
  std::optional<delta::AtomicOutput> file_;
  std::optional<WatchedSink> sink_;
};

// A delta or signature read by the file functions: a path opened as the
// command opens it, or a file object.
class InputStream {
 public:
  InputStream(const StreamArgument& stream, const char* role, CallWatch& watch) {
    if (stream.is_file()) {
      reader_.emplace(stream.file, watch);
      return;
    }
    descriptor_ = delta::open_stream(stream.path, watch.cancel());
    identity_ = delta::identify(descriptor_.get(), role);
    descriptors_.emplace(descriptor_.get(), stream.path, watch.cancel());
  }
  delta::ByteSource& source() {
    if (reader_) return *reader_;
    return *descriptors_;
  }
  // The file's identity, when it is one (not a file object: its own was
  // taken with the lock held).
  void add_identity(std::vector<delta::FileId>& inputs) const {
    if (identity_) inputs.push_back(*identity_);
  }

 private:
  delta::UniqueDescriptor descriptor_;
  std::optional<delta::FileId> identity_;
  std::optional<delta::DescriptorSource> descriptors_;
  std::optional<PythonReader> reader_;
};

// Lock held: the identity of a file object argument, when it has one.
std::optional<delta::FileId> identity_of_argument(const StreamArgument& stream, const char* role) {
  return stream.is_file() ? identify_file_object(stream.file, role) : std::nullopt;
}

}  // namespace

PyObject* delta_of_buffers(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"source", "target", "level", "block_size", nullptr};
  PyObject *source_object = nullptr, *target_object = nullptr;
  int level = delta::kDefaultLevel, block_size = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$ii:delta", const_cast<char**>(keywords), &source_object,
                                   &target_object, &level, &block_size) ||
      !check_level(level) || !check_block_size(block_size)) {
    return nullptr;
  }
  BufferArgument source, target;
  if (!source.take(source_object, "source") || !target.take(target_object, "target")) return nullptr;
  const unsigned threads = thread_count_setting();
  CallWatch watch(nullptr, on_main_thread());
  PieceSink out;
  const bool done = run_released(watch, {}, [&] {
    // Held in memory, the inputs' digests are computed beside the comparison.
    const delta::DeltaPlan plan =
        delta::plan_delta(delta::HeldBytes{source.bytes(), "source"}, delta::HeldBytes{target.bytes(), "target"},
                          block_size, watched_options(watch, threads));
    MemoryInput source_input(source.bytes(), "source"), target_input(target.bytes(), "target");
    delta::WriteOptions options;
    options.level = level;
    options.threads = threads;
    WatchedSink sink(out, watch);
    delta::write_delta(plan, &source_input, target_input, sink, options, watch.cancel());
  });
  return done ? out.take_bytes() : nullptr;
}

PyObject* patch_of_buffers(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"source", "delta", nullptr};
  PyObject *source_object = nullptr, *delta_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:patch", const_cast<char**>(keywords), &source_object,
                                   &delta_object)) {
    return nullptr;
  }
  BufferArgument source, delta_bytes;
  if (!source.take(source_object, "source") || !delta_bytes.take(delta_object, "delta")) return nullptr;
  CallWatch watch(nullptr, on_main_thread());
  BytesOutput out(watch);
  const bool done = run_released(watch, {}, [&] {
    MemoryInput source_input(source.bytes(), "source");
    WatchedInput watched_source(source_input, watch);
    delta::MemorySource stream(delta_bytes.bytes());
    delta::apply_delta(watched_source, stream, out, watch.cancel());
  });
  return done ? out.release() : nullptr;
}

PyObject* signature_of_buffer(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"source", "block_size", nullptr};
  PyObject* source_object = nullptr;
  int block_size = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$i:signature", const_cast<char**>(keywords), &source_object,
                                   &block_size) ||
      !check_block_size(block_size)) {
    return nullptr;
  }
  BufferArgument source;
  if (!source.take(source_object, "source")) return nullptr;
  const unsigned threads = thread_count_setting();
  CallWatch watch(nullptr, on_main_thread());
  PieceSink out;
  const bool done = run_released(watch, {}, [&] {
    MemoryInput source_input(source.bytes(), "source");
    signature::write_signature(source_input, block_size, out, watched_options(watch, threads));
  });
  return done ? out.take_bytes() : nullptr;
}

PyObject* delta_from_signature_of_buffers(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"signature", "target", "level", nullptr};
  PyObject *signature_object = nullptr, *target_object = nullptr;
  int level = delta::kDefaultLevel;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$i:delta_from_signature", const_cast<char**>(keywords),
                                   &signature_object, &target_object, &level) ||
      !check_level(level)) {
    return nullptr;
  }
  BufferArgument signature_bytes, target;
  if (!signature_bytes.take(signature_object, "signature") || !target.take(target_object, "target")) return nullptr;
  const unsigned threads = thread_count_setting();
  CallWatch watch(nullptr, on_main_thread());
  PieceSink out;
  const bool done = run_released(watch, {}, [&] {
    delta::MemorySource stream(signature_bytes.bytes());
    signature::SignatureReader reader(stream, "signature");
    MemoryInput target_input(target.bytes(), "target");
    const delta::DeltaPlan plan = signature::plan_delta(reader, target_input, watched_options(watch, threads));
    WatchedSink sink(out, watch);
    signature::write_delta(plan, target_input, sink, level, watch.cancel(), threads);
  });
  return done ? out.take_bytes() : nullptr;
}

PyObject* file_delta(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"source_path", "target_path", "delta", "level", "block_size", "progress", nullptr};
  PyObject *source_object = nullptr, *target_object = nullptr, *delta_object = nullptr, *progress = nullptr;
  int level = delta::kDefaultLevel, block_size = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|$iiO:file_delta", const_cast<char**>(keywords),
                                   &source_object, &target_object, &delta_object, &level, &block_size, &progress) ||
      !check_level(level) || !check_block_size(block_size) || !check_progress(progress)) {
    return nullptr;
  }
  std::string source_path, target_path;
  StreamArgument delta_stream;
  if (!take_path(source_object, source_path) || !take_path(target_object, target_path) ||
      !take_stream(delta_object, Direction::write, "delta", delta_stream)) {
    return nullptr;
  }
  const std::optional<delta::FileId> output_identity = identity_of_argument(delta_stream, "the delta");
  const unsigned threads = thread_count_setting();
  CallWatch watch(progress, on_main_thread());
  const bool done = run_released(watch, names_of(&delta_stream, nullptr), [&] {
    FileInput source(source_path), target(target_path);
    delta::require_open(source);
    delta::require_open(target);
    const std::vector<delta::FileId> inputs = {delta::identity_of(source, "the source"),
                                               delta::identity_of(target, "the target")};
    // Refused before anything is read or written.
    OutputStream out(delta_stream, output_identity, inputs, "a delta", watch);
    const delta::UnchangedCheck source_unchanged(source, "delta"), target_unchanged(target, "delta");
    WatchedInput watched_source(source, watch), watched_target(target, watch);
    const delta::DeltaPlan plan =
        delta::plan_delta(watched_source, watched_target, block_size, watched_options(watch, threads));
    source_unchanged.check(plan.header.source_size);
    target_unchanged.check(plan.header.target_size);
    delta::WriteOptions options;
    options.level = level;
    options.threads = threads;
    delta::write_delta(plan, &watched_source, watched_target, out.open(), options, watch.cancel());
    // The new data was read again: the target must still be the file compared.
    source_unchanged.check(plan.header.source_size);
    target_unchanged.check(plan.header.target_size);
    out.finish(plan.header.target_size);
  });
  if (!done) return nullptr;
  Py_RETURN_NONE;
}

PyObject* file_patch(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"source_path", "delta", "output_path", "progress", nullptr};
  PyObject *source_object = nullptr, *delta_object = nullptr, *output_object = nullptr, *progress = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|$O:file_patch", const_cast<char**>(keywords), &source_object,
                                   &delta_object, &output_object, &progress) ||
      !check_progress(progress)) {
    return nullptr;
  }
  std::string source_path, output_path;
  StreamArgument delta_stream;
  if (!take_path(source_object, source_path) || !take_stream(delta_object, Direction::read, "delta", delta_stream) ||
      !take_path(output_object, output_path)) {
    return nullptr;
  }
  std::optional<delta::FileId> delta_identity = identity_of_argument(delta_stream, "the delta");
  CallWatch watch(progress, on_main_thread());
  const bool done = run_released(watch, names_of(&delta_stream, nullptr), [&] {
    FileInput source(source_path);
    delta::require_open(source);
    InputStream stream(delta_stream, "the delta", watch);
    std::vector<delta::FileId> inputs = {delta::identity_of(source, "the source")};
    stream.add_identity(inputs);
    if (delta_identity) inputs.push_back(*delta_identity);
    // OUTPUT's temporary is made only once the delta and the source are
    // accepted; its bytes are the progress.
    struct Output final : delta::PatchOutput {
      delta::FilePatchOutput file;
      CallWatch& watch;
      std::optional<WatchedSink> sink;
      std::uint64_t total = 0;
      Output(delta::OutputPlan plan, std::vector<delta::FileId> inputs, CallWatch& watch)
          : file(std::move(plan), std::move(inputs), watch.cancel()), watch(watch) {}
      delta::ByteSink& open(const delta::DeltaHeader& header) override {
        total = header.target_size;
        return sink.emplace(file.open(header), watch, total);
      }
      void finish() override {
        watch.finish_progress(total);
        file.finish();
      }
    } output(delta::plan_output(output_path, inputs), inputs, watch);
    WatchedInput watched_source(source, watch);
    delta::apply_delta(watched_source, stream.source(), output, watch.cancel());
  });
  if (!done) return nullptr;
  Py_RETURN_NONE;
}

PyObject* file_signature(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"source_path", "signature", "block_size", "for_fetch", "progress", nullptr};
  PyObject *source_object = nullptr, *signature_object = nullptr, *progress = nullptr;
  int block_size = 0;
  int for_fetch = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$ipO:file_signature", const_cast<char**>(keywords),
                                   &source_object, &signature_object, &block_size, &for_fetch, &progress) ||
      !check_block_size(block_size) || !check_progress(progress)) {
    return nullptr;
  }
  std::string source_path;
  StreamArgument signature_stream;
  if (!take_path(source_object, source_path) ||
      !take_stream(signature_object, Direction::write, "signature", signature_stream)) {
    return nullptr;
  }
  const std::optional<delta::FileId> output_identity = identity_of_argument(signature_stream, "the signature");
  const unsigned threads = thread_count_setting();
  CallWatch watch(progress, on_main_thread());
  const bool done = run_released(watch, {}, [&] {
    FileInput source(source_path);
    delta::require_open(source);
    const std::vector<delta::FileId> inputs = {delta::identity_of(source, "the source")};
    OutputStream out(signature_stream, output_identity, inputs, "a signature", watch);
    const delta::UnchangedCheck source_unchanged(source, "signature");
    // For fetching, as `varnick signature --for-fetch` makes it: version 2
    // at the block length fetch wants unless one was given.
    const std::int32_t length = for_fetch != 0 && block_size == 0
                                    ? static_cast<std::int32_t>(signature::fetch_block_size(source.size_hint()))
                                    : block_size;
    const std::uint32_t version = for_fetch != 0 ? signature::kFetchFormatVersion : signature::kFormatVersion;
    WatchedInput watched_source(source, watch);
    const signature::SignatureSummary made = signature::write_signature(
        watched_source, length, out.open(), watched_options(watch, threads), version);
    source_unchanged.check(made.header.source_size);
    out.finish(made.header.source_size);
  });
  if (!done) return nullptr;
  Py_RETURN_NONE;
}

PyObject* file_delta_from_signature(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"signature", "target_path", "delta", "level", "progress", nullptr};
  PyObject *signature_object = nullptr, *target_object = nullptr, *delta_object = nullptr, *progress = nullptr;
  int level = delta::kDefaultLevel;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|$iO:file_delta_from_signature", const_cast<char**>(keywords),
                                   &signature_object, &target_object, &delta_object, &level, &progress) ||
      !check_level(level) || !check_progress(progress)) {
    return nullptr;
  }
  std::string target_path;
  StreamArgument signature_stream, delta_stream;
  if (!take_stream(signature_object, Direction::read, "signature", signature_stream) ||
      !take_path(target_object, target_path) || !take_stream(delta_object, Direction::write, "delta", delta_stream)) {
    return nullptr;
  }
  const std::optional<delta::FileId> signature_identity = identity_of_argument(signature_stream, "the signature");
  const std::optional<delta::FileId> output_identity = identity_of_argument(delta_stream, "the delta");
  const unsigned threads = thread_count_setting();
  CallWatch watch(progress, on_main_thread());
  const bool done = run_released(watch, names_of(&delta_stream, &signature_stream), [&] {
    FileInput target(target_path);
    delta::require_open(target);
    InputStream stream(signature_stream, "the signature", watch);
    std::vector<delta::FileId> inputs = {delta::identity_of(target, "the target")};
    stream.add_identity(inputs);
    if (signature_identity) inputs.push_back(*signature_identity);
    OutputStream out(delta_stream, output_identity, inputs, "a delta", watch);
    const delta::UnchangedCheck target_unchanged(target, "delta");
    WatchedInput watched_target(target, watch);
    signature::SignatureReader reader(stream.source(),
                                      signature_stream.is_file() ? std::string("signature") : signature_stream.path);
    const delta::DeltaPlan plan = signature::plan_delta(reader, watched_target, watched_options(watch, threads));
    target_unchanged.check(plan.header.target_size);
    signature::write_delta(plan, watched_target, out.open(), level, watch.cancel(), threads);
    target_unchanged.check(plan.header.target_size);
    out.finish(plan.header.target_size);
  });
  if (!done) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace varnick::python
