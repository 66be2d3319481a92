// Fixture files and the checks that every comparison result must pass.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bytes.hpp"
#include "varnick/engine.hpp"

namespace varnick::testing {


// A fresh folder under the system's temporary folder, removed with its files.
class TempDir {
 public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("varnick-") + info->test_suite_name() + "-" + info->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    path_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }

  // Writes `bytes` to a file named `name` in the folder; returns its path.
  std::string write(const std::string& name, const Bytes& bytes) const {
    const auto file = path_ / name;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return file.string();
  }
  std::string path(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::vector<DiffInfo> records_of(const DiffResult& result) { return result.infos; }

// An input over `bytes`, which must outlive it (hence no temporaries).
inline MemoryInput memory_input(const Bytes& bytes, std::string name = "<memory>") {
  return MemoryInput(bytes.data(), bytes.size(), std::move(name));
}
MemoryInput memory_input(Bytes&& bytes, std::string name = "<memory>") = delete;

// An input that offers only front-to-back and positioned reads, as the
// delta writer's hashing input does: no shared reads, so the engine makes
// every digest while indexing and looks every window up.
class PlainReads final : public Input {
 public:
  explicit PlainReads(MemoryInput& inner) : inner_(inner) { name_ = inner.name(); }
  std::uint64_t size_hint() const noexcept override { return inner_.size_hint(); }
  std::size_t read_at(void* buffer, std::size_t length, std::uint64_t offset) noexcept override {
    return inner_.read_at(buffer, length, offset);
  }

 private:
  MemoryInput& inner_;
};

// Records cover the target contiguously from 0, none is empty, every match
// equals the source's bytes, so source plus new bytes rebuild the target.
inline void expect_rebuilds_target(const Bytes& source, const Bytes& target, const DiffResult& result) {
  std::uint64_t expected_offset = 0;
  for (const DiffInfo& info : result.infos) {
    ASSERT_EQ(info.target_offset, expected_offset);
    ASSERT_GT(info.target_size, 0u);
    ASSERT_LE(info.target_offset + info.target_size, target.size());
    if (!info.is_new_data()) {
      ASSERT_GE(info.source_offset, 0);
      ASSERT_LE(static_cast<std::uint64_t>(info.source_offset) + info.target_size, source.size());
      ASSERT_TRUE(std::equal(target.begin() + static_cast<std::ptrdiff_t>(info.target_offset),
                             target.begin() + static_cast<std::ptrdiff_t>(info.target_offset + info.target_size),
                             source.begin() + info.source_offset))
          << "match at target offset " << info.target_offset << " differs from the source";
    }
    expected_offset += info.target_size;
  }
  ASSERT_EQ(expected_offset, target.size());
}

}  // namespace varnick::testing

namespace varnick {
inline void PrintTo(const DiffInfo& info, std::ostream* out) {
  *out << "(" << info.target_offset << ", " << info.target_size << ", " << info.source_offset << ")";
}
}  // namespace varnick
