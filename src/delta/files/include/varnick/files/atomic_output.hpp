// An output file that appears whole or not at all: written under a hidden
// temporary name beside it (.NAME.varnick-XXXXXX) and renamed into place by
// commit(); removed if never committed. Only a regular file, or a name not
// yet taken, is ever replaced, and never one of the command's inputs.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "varnick/format/byte_stream.hpp"
#include "varnick/files/descriptor_stream.hpp"
#include "varnick/files/file_identity.hpp"

namespace varnick::delta {

// Where an output goes, decided before anything is written.
struct OutputPlan {
  std::string path;       // as given, for messages
  std::string final_path; // the name replaced: `path`, or what its symbolic link points to
  bool exists = false;
  mode_t mode = 0;        // an existing file's permission bits, kept
  uid_t owner = 0;
  gid_t group = 0;
  bool sparse = false;    // blocks of zeros left as holes (DescriptorSink)
};

// Checks `path` as an output: refuses (FileProblem) a name that is not a
// regular file (a device, a directory, a FIFO), a symbolic link to nothing,
// or the same file as one of `inputs` by any name.
OutputPlan plan_output(const std::string& path, std::span<const FileId> inputs);

class AtomicOutput final : public ByteSink {
 public:
  // Creates the temporary. A new file gets the mode 0666 less the umask (the
  // kernel applies it); an existing one's mode and, where the system allows,
  // owner are carried over at commit().
  AtomicOutput(OutputPlan plan, std::span<const FileId> inputs, const std::atomic<bool>* cancel);
  ~AtomicOutput() override;
  AtomicOutput(const AtomicOutput&) = delete;
  AtomicOutput& operator=(const AtomicOutput&) = delete;

  void write(std::span<const std::uint8_t> data) override { sink_->write(data); }
  void flush() override { sink_->flush(); }

  // Flushes, syncs and renames the file into place, after checking once more
  // that the name is still fit to replace. Throws FileProblem, or Cancelled
  // when the cancellation flag is up (nothing is replaced then).
  void commit();

  // Instead of removing the unfinished temporary, renames it to `path`, a
  // file of the caller's own (never the output), replacing what is there:
  // what was written is kept for a later run. False, with the temporary
  // left to be removed, when the rename fails.
  bool keep_as(const std::string& path) noexcept;

  const std::string& temporary_path() const noexcept { return temporary_.path; }
  // The temporary's descriptor, for a writer that places bytes by offset
  // (pwrite) instead of through write(); the two are not to be mixed.
  int descriptor() const noexcept { return fd_.get(); }

 private:
  // The temporary's name, unlinked when destroyed unless it was renamed:
  // a member of its own, so that a constructor that fails after creating
  // the file still removes it.
  struct TemporaryName {
    std::string path;
    int registry_slot = -1;
    bool renamed = false;
    TemporaryName() = default;
    TemporaryName(const TemporaryName&) = delete;
    TemporaryName& operator=(const TemporaryName&) = delete;
    ~TemporaryName();
  };

  OutputPlan plan_;
  std::vector<FileId> inputs_;
  const std::atomic<bool>* cancel_;
  TemporaryName temporary_;
  UniqueDescriptor fd_;  // closed before the name is unlinked
  std::optional<DescriptorSink> sink_;
};

// The hidden temporary name for `final_path` with `suffix` (six random
// characters), shortened so that it fits in `name_max` bytes whenever the
// final name itself does.
std::string temporary_name(const std::string& final_path, const std::string& suffix, std::size_t name_max);

}  // namespace varnick::delta
