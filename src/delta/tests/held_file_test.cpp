// A file held in memory as it arrives: readers on several threads, at any
// offset, wait for the bytes they ask for and get the file's; the digest is
// the bytes'; a file that shrank after it was opened is held as it is now,
// and read short, not as failed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "delta_test_support.hpp"
#include "varnick/files/held_file.hpp"

namespace varnick::delta::testing {
namespace {

class TemporaryFile {
 public:
  explicit TemporaryFile(const Bytes& bytes) {
    char pattern[] = "/tmp/varnick-held-file-XXXXXX";
    const int fd = ::mkstemp(pattern);
    if (fd < 0) throw std::runtime_error("mkstemp");
    ::close(fd);
    path_ = pattern;
    std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
  }
  ~TemporaryFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(HeldFile, ReadersOnSeveralThreadsGetTheFilesBytesAsTheyArrive) {
  // Several of the pieces it arrives in, and a part of one.
  const Bytes bytes = random_bytes((5 << 20) + 12345, 61);
  const TemporaryFile file(bytes);
  FileInput input(file.path());
  HeldFile held(input);
  EXPECT_EQ(held.size_hint(), bytes.size());
  std::vector<std::thread> readers;
  std::vector<int> wrong(4, 0);
  for (int reader = 0; reader < 4; ++reader) {
    readers.emplace_back([&, reader] {
      // From the end backwards, so that most reads wait.
      Bytes piece(70000);
      for (std::size_t at = bytes.size(); at > 0;) {
        at = at > piece.size() * (reader + 1) ? at - piece.size() * (reader + 1) : 0;
        const std::size_t n = held.read_shared(piece.data(), piece.size(), at);
        const std::size_t expected = std::min(piece.size(), bytes.size() - at);
        if (n != expected || !std::equal(piece.begin(), piece.begin() + n, bytes.begin() + at)) ++wrong[reader];
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
  Bytes past(10);
  EXPECT_EQ(held.read_at(past.data(), past.size(), bytes.size() - 4), 4u);
  EXPECT_EQ(held.read_at(past.data(), past.size(), bytes.size()), 0u);
  EXPECT_FALSE(held.read_failed());
  EXPECT_EQ(Bytes(held.bytes().begin(), held.bytes().end()), bytes);
  EXPECT_EQ(held.sha256(), sha256_of(bytes));
}

TEST(HeldFile, AFileThatShrankIsHeldAsItIsAndReadShort) {
  const Bytes bytes = random_bytes(3 << 20, 62);
  const TemporaryFile file(bytes);
  FileInput input(file.path());
  ASSERT_EQ(::truncate(file.path().c_str(), 1 << 20), 0);
  HeldFile held(input);
  EXPECT_EQ(held.size_hint(), bytes.size());  // what its length was
  Bytes piece(100);
  EXPECT_EQ(held.read_at(piece.data(), piece.size(), (1 << 20) - 40), 40u);
  EXPECT_EQ(held.read_at(piece.data(), piece.size(), 2 << 20), 0u);
  EXPECT_FALSE(held.read_failed());
  const Bytes kept(bytes.begin(), bytes.begin() + (1 << 20));
  EXPECT_EQ(Bytes(held.bytes().begin(), held.bytes().end()), kept);
  EXPECT_EQ(held.sha256(), sha256_of(kept));
}

TEST(HeldFile, AnEmptyFileIsHeldEmpty) {
  const TemporaryFile file({});
  FileInput input(file.path());
  HeldFile held(input);
  Bytes piece(1);
  EXPECT_EQ(held.read_at(piece.data(), 1, 0), 0u);
  EXPECT_TRUE(held.bytes().empty());
  EXPECT_EQ(held.sha256(), sha256_of({}));
}

}  // namespace
}  // namespace varnick::delta::testing
