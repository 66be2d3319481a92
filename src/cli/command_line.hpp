// The command's words: which command, its file names and its options, each
// command accepting only the options it uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "varnick/format/delta_format.hpp"
#include "varnick/format/zstd_codec.hpp"

namespace varnick::cli {

enum class Command { diff, delta, patch, signature, fetch };

struct CommandLine {
  Command command = Command::diff;
  std::vector<std::string> operands;  // the file names, in order
  std::int32_t block_size = 0;        // 0 chooses from the source's size
  bool for_fetch = false;             // signature: the block length fetch wants
  int level = delta::kDefaultLevel;   // delta's compression level
  int format = static_cast<int>(delta::kFormatVersion3);  // delta's format version, 2 or 3
  std::optional<std::string> signature;  // delta from this signature, not a source; fetch's URL or path
  std::vector<std::string> seeds;        // fetch: local files that may hold blocks of the file
  unsigned connections = 4;              // fetch: at once
  unsigned timeout = 30;                 // fetch: seconds a connection or a body may stall
  unsigned retries = 5;                  // fetch: of a range that failed without progress
  bool json = false;
  bool quiet = false;
  bool force = false;  // replace a write-protected output
  bool help = false;
  // The engine's and the compression's threads: `varnick --threads N`,
  // else the setting's (VARNICK_THREADS), else 0 for one per CPU.
  unsigned threads = 0;
};

// What the words ask for besides a command.
enum class TopLevel { help, version };

struct UsageError {
  std::string message;
  std::string command;  // the command whose --help is pointed to; empty for varnick's own
};

using Parsed = std::variant<CommandLine, TopLevel, UsageError>;

// `threads_setting` is VARNICK_THREADS's value (null when unset), which a
// leading `--threads N` overrides.
Parsed parse_command_line(int argc, const char* const* argv, const char* threads_setting);

// The usage text of `command`.
const char* usage_of(Command command);

}  // namespace varnick::cli
