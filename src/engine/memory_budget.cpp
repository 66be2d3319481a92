#include "memory_budget.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace varnick {

namespace {

// The first line of a small file, without its newline; empty when it cannot
// be read.
std::string first_line(const std::string& path) noexcept {
  std::string line;
  try {
    if (std::FILE* file = std::fopen(path.c_str(), "re")) {
      char buffer[4096];
      if (std::fgets(buffer, sizeof buffer, file) != nullptr) line = buffer;
      std::fclose(file);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  } catch (...) {
    line.clear();
  }
  return line;
}

std::optional<std::uint64_t> number_in(const std::string& text) noexcept {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  try {
    return std::stoull(text);
  } catch (...) {
    return std::nullopt;
  }
}

void take_least(std::optional<std::uint64_t>& least, std::uint64_t value) noexcept {
  least = least ? std::min(*least, value) : value;
}

std::uint64_t left_of(std::uint64_t limit, std::uint64_t used) noexcept { return limit > used ? limit - used : 0; }

// What the address space limit leaves: mappings count whether or not their
// pages are touched, so the index's reservations do too.
void address_space(std::optional<std::uint64_t>& least) noexcept {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  std::uint64_t pages = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "re")) {
    unsigned long long size = 0;
    if (std::fscanf(statm, "%llu", &size) == 1) pages = size;
    std::fclose(statm);
  }
  const long page = ::sysconf(_SC_PAGESIZE);
  take_least(least, left_of(limit.rlim_cur, pages * static_cast<std::uint64_t>(page > 0 ? page : 4096)));
}

// What the control groups' limits leave: in cgroup v2 every level of the
// process's group up to the root may set one; in v1, the memory controller.
void control_groups(std::optional<std::uint64_t>& least) noexcept {
  try {
    std::string group;
    if (std::FILE* file = std::fopen("/proc/self/cgroup", "re")) {
      char line[4096];
      while (std::fgets(line, sizeof line, file) != nullptr) {
        if (std::strncmp(line, "0::", 3) == 0) {
          group = line + 3;
          while (!group.empty() && group.back() == '\n') group.pop_back();
        }
      }
      std::fclose(file);
    }
    if (!group.empty()) {
      for (std::string at = group;; at = at.substr(0, at.find_last_of('/'))) {
        const std::string folder = "/sys/fs/cgroup" + (at == "/" ? std::string() : at);
        const auto limit = number_in(first_line(folder + "/memory.max"));
        const auto used = number_in(first_line(folder + "/memory.current"));
        if (limit && used) take_least(least, left_of(*limit, *used));
        if (at.empty() || at == "/" || at.find('/') == std::string::npos) break;
      }
      return;
    }
    const auto limit = number_in(first_line("/sys/fs/cgroup/memory/memory.limit_in_bytes"));
    const auto used = number_in(first_line("/sys/fs/cgroup/memory/memory.usage_in_bytes"));
    // v1 reports "no limit" as a number near 2^63.
    if (limit && used && *limit < (std::uint64_t{1} << 62)) take_least(least, left_of(*limit, *used));
  } catch (...) {
  }
}

// The system's available memory and free swap.
void system_memory(std::optional<std::uint64_t>& least) noexcept {
  std::FILE* file = std::fopen("/proc/meminfo", "re");
  if (file == nullptr) return;
  std::uint64_t available = 0;
  bool seen = false;
  char line[256];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    unsigned long long kib = 0;
    if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
      available += kib << 10;
      seen = true;
    } else if (std::sscanf(line, "SwapFree: %llu kB", &kib) == 1) {
      available += kib << 10;
    }
  }
  std::fclose(file);
  if (seen) take_least(least, available);
}

}  // namespace

std::optional<std::uint64_t> memory_available() noexcept {
  std::optional<std::uint64_t> least;
  address_space(least);
  control_groups(least);
  system_memory(least);
  return least;
}

}  // namespace varnick
