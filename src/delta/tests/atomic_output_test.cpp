// The output file: replaced whole or not at all, never when it is not a
// regular file or is one of the inputs, with its mode kept, and its
// temporary gone whatever happens.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>

#include "varnick/files/atomic_output.hpp"
#include "varnick/format/delta_errors.hpp"
#include "varnick/files/descriptor_stream.hpp"

namespace varnick::delta::testing {
namespace {

namespace fs = std::filesystem;

class Folder {
 public:
  Folder() {
    char pattern[] = "/tmp/varnick-atomic-output-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~Folder() { fs::remove_all(path_); }
  std::string path(const std::string& name) const { return (path_ / name).string(); }
  std::string write(const std::string& name, const std::string& text, mode_t mode = 0644) const {
    const std::string file = path(name);
    std::ofstream(file, std::ios::binary) << text;
    ::chmod(file.c_str(), mode);
    return file;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  fs::path path_;
};

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t mode_of(const std::string& path) {
  struct stat status;
  ::stat(path.c_str(), &status);
  return status.st_mode & 07777;
}

FileId id_of(const std::string& path, const char* role) {
  struct stat status;
  ::stat(path.c_str(), &status);
  return FileId{status.st_dev, status.st_ino, role};
}

void write_text(AtomicOutput& out, const std::string& text) {
  out.write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(AtomicOutput, ReplacesWholeOnCommitOnly) {
  const Folder folder;
  const std::string output = folder.write("out", "old");
  {
    AtomicOutput out(plan_output(output, {}), {}, nullptr);
    write_text(out, "new bytes");
    EXPECT_EQ(read(output), "old");
    EXPECT_EQ(folder.names().size(), 2u);  // the temporary beside it
  }
  EXPECT_EQ(read(output), "old");
  EXPECT_EQ(folder.names(), std::vector<std::string>{"out"});
  {
    AtomicOutput out(plan_output(output, {}), {}, nullptr);
    write_text(out, "new bytes");
    out.commit();
  }
  EXPECT_EQ(read(output), "new bytes");
  EXPECT_EQ(folder.names(), std::vector<std::string>{"out"});
}

// An existing file keeps its mode, stricter or looser than the umask's; a
// new one gets 0666 less the umask, which the process keeps unchanged.
TEST(AtomicOutput, ModesOfExistingAndNewFiles) {
  const Folder folder;
  const mode_t umask_before = ::umask(027);
  for (const mode_t mode : {0600, 0755, 0640, 0444}) {
    const std::string output = folder.write("kept", "old", mode);
    AtomicOutput out(plan_output(output, {}), {}, nullptr);
    write_text(out, "new");
    out.commit();
    EXPECT_EQ(mode_of(output), mode) << std::oct << mode;
  }
  const std::string fresh = folder.path("fresh");
  AtomicOutput out(plan_output(fresh, {}), {}, nullptr);
  out.commit();
  EXPECT_EQ(mode_of(fresh), 0640u);
  EXPECT_EQ(::umask(umask_before), 027u);
}

TEST(AtomicOutput, RefusesTheInputsByAnyName) {
  const Folder folder;
  const std::string input = folder.write("input", "precious");
  ASSERT_EQ(::link(input.c_str(), folder.path("hard").c_str()), 0);
  ASSERT_EQ(::symlink(input.c_str(), folder.path("soft").c_str()), 0);
  const int fd = ::open(input.c_str(), O_RDONLY);
  const std::vector<FileId> inputs = {id_of(folder.path("other"), "nothing"), id_of(input, "the source")};
  for (const std::string& name : {input, folder.path("hard"), folder.path("soft"),
                                  "/proc/self/fd/" + std::to_string(fd)}) {
    try {
      plan_output(name, inputs);
      ADD_FAILURE() << name << " accepted";
    } catch (const FileProblem& problem) {
      EXPECT_EQ(problem.after(), ": it is the same file as the source") << name;
    }
  }
  ::close(fd);
  EXPECT_EQ(read(input), "precious");
}

TEST(AtomicOutput, RefusesWhatIsNotARegularFile) {
  const Folder folder;
  fs::create_directory(folder.path("folder"));
  ASSERT_EQ(::mkfifo(folder.path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/null", folder.path("to-null").c_str()), 0);
  ASSERT_EQ(::symlink(folder.path("missing").c_str(), folder.path("dangling").c_str()), 0);
  const std::pair<std::string, std::string> cases[] = {
      {"/dev/null", ": a character device, not a regular file"},
      {folder.path("to-null"), ": a character device, not a regular file"},
      {folder.path("folder"), ": a directory, not a regular file"},
      {folder.path("fifo"), ": a pipe, not a regular file"},
      {folder.path("dangling"), ": a symbolic link to a missing file"},
  };
  for (const auto& [name, after] : cases) {
    try {
      plan_output(name, {});
      ADD_FAILURE() << name << " accepted";
    } catch (const FileProblem& problem) {
      EXPECT_EQ(problem.after(), after) << name;
    }
  }
}

// A symbolic link to a regular file stays a link; the file it names is
// replaced.
TEST(AtomicOutput, WritesThroughASymbolicLink) {
  const Folder folder;
  const std::string real = folder.write("real", "old", 0640);
  ASSERT_EQ(::symlink("real", folder.path("link").c_str()), 0);
  AtomicOutput out(plan_output(folder.path("link"), {}), {}, nullptr);
  write_text(out, "new");
  out.commit();
  EXPECT_TRUE(fs::is_symlink(folder.path("link")));
  EXPECT_EQ(read(real), "new");
  EXPECT_EQ(mode_of(real), 0640u);
}

TEST(AtomicOutput, ARaisedCancelFlagLeavesTheOldFile) {
  const Folder folder;
  const std::string output = folder.write("out", "old");
  std::atomic<bool> cancel{false};
  {
    AtomicOutput out(plan_output(output, {}), {}, &cancel);
    write_text(out, "new");
    cancel = true;
    EXPECT_THROW(out.commit(), Cancelled);
  }
  EXPECT_EQ(read(output), "old");
  EXPECT_EQ(folder.names(), std::vector<std::string>{"out"});
}

// A name that fits leaves room for its temporary: the longest names are
// shortened, between UTF-8 characters, and the hidden prefix and suffix stay.
TEST(TemporaryName, FitsWhereverTheNameFits) {
  EXPECT_EQ(temporary_name("dir/out", "abcdef", NAME_MAX), "dir/.out.varnick-abcdef");
  EXPECT_EQ(temporary_name("out", "abcdef", NAME_MAX), ".out.varnick-abcdef");
  for (std::size_t length : {200, 239, 240, 250, 255}) {
    const std::string name = std::string(length - 2, 'n') + "\xC3\xA9";  // ends in a two-byte character
    const std::string temporary = temporary_name("/x/" + name, "abcdef", NAME_MAX);
    const std::string file = temporary.substr(3);
    EXPECT_LE(file.size(), static_cast<std::size_t>(NAME_MAX)) << length;
    EXPECT_EQ(file.substr(0, 1), ".");
    EXPECT_EQ(file.substr(file.size() - 15), ".varnick-abcdef");
    const std::string kept = file.substr(1, file.size() - 16);
    EXPECT_EQ(kept, name.substr(0, kept.size()));
    EXPECT_NE(static_cast<unsigned char>(kept.back()), 0xC3) << "cut inside a character";
  }
  const Folder folder;
  const std::string output = folder.path(std::string(255, 'L'));
  AtomicOutput out(plan_output(output, {}), {}, nullptr);
  out.commit();
  EXPECT_TRUE(fs::exists(output));
}

TEST(DescriptorSink, AFullDiskIsAnError) {
  const int fd = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  DescriptorSink sink(fd, "", nullptr);
  const std::uint8_t byte = 1;
  sink.write(std::span(&byte, 1));
  try {
    sink.flush();
    FAIL() << "accepted";
  } catch (const FileProblem& problem) {
    EXPECT_STREQ(problem.what(), "cannot write standard output: No space left on device");
  }
  ::close(fd);
}

// Blocks of zeros become holes, by their place in the file whatever pieces
// the bytes come in, and the bytes read back are the bytes written.
TEST(DescriptorSink, SparseLeavesHolesForBlocksOfZeros) {
  const Folder folder;
  struct Run {
    std::size_t length;
    bool zeros;
  };
  struct Case {
    const char* name;
    std::vector<Run> runs;
    std::size_t most_allocated;  // bytes the file may take on disk, where holes are kept
  };
  const Case cases[] = {
      {"nothing", {}, 0},
      {"zeros only", {{3 << 20, true}}, 0},
      {"zeros between data", {{100, false}, {1 << 20, true}, {5000, false}}, 3 * 4096},
      {"ends in zeros", {{9000, false}, {(2 << 20) + 77, true}}, 4 * 4096},
      {"zeros short of a block", {{4095, true}, {1, false}, {4095, true}}, 2 * 4096},
      {"data between zeros", {{1 << 20, true}, {1, false}, {1 << 20, true}}, 2 * 4096},
  };
  // Whether holes are kept here at all (a file system may fill them).
  const std::string probe = folder.path("probe");
  const int probe_fd = ::open(probe.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(probe_fd, 0);
  ASSERT_EQ(::ftruncate(probe_fd, 1 << 20), 0);
  struct stat probed;
  ::fstat(probe_fd, &probed);
  ::close(probe_fd);
  const bool holes_kept = probed.st_blocks == 0;
  for (const Case& c : cases) {
    std::string bytes;
    char next = 1;
    for (const Run& run : c.runs) {
      for (std::size_t i = 0; i < run.length; ++i) bytes += run.zeros ? '\0' : next++ | 1;
    }
    for (const std::size_t piece : {std::size_t{1000}, std::size_t{70001}, std::size_t{3} << 20}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const std::string output = folder.path("sparse");
      ::unlink(output.c_str());
      const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      ASSERT_GE(fd, 0);
      DescriptorSink sink(fd, output, nullptr, false, /*sparse=*/true);
      for (std::size_t at = 0; at < bytes.size(); at += piece) {
        const std::size_t n = std::min(piece, bytes.size() - at);
        sink.write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data() + at), n));
      }
      sink.flush();
      struct stat status;
      ::fstat(fd, &status);
      ::close(fd);
      EXPECT_EQ(read(output), bytes);
      if (holes_kept) {
        EXPECT_LE(static_cast<std::size_t>(status.st_blocks) * 512, c.most_allocated);
      }
    }
  }
}

}  // namespace
}  // namespace varnick::delta::testing
