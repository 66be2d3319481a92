// The command's words: which command, its file names and its options, each
// command accepting only the options it uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace varnick::cli {

enum class Command { diff, delta, patch, signature };

struct CommandLine {
  Command command = Command::diff;
  std::vector<std::string> operands;  // the file names, in order
  std::int32_t block_size = 0;        // 0 chooses from the source's size
  int level = 3;                      // delta's compression level
  std::optional<std::string> signature;  // delta from this signature, not a source
  bool json = false;
  bool quiet = false;
  bool force = false;  // replace a write-protected output
  bool help = false;
};

// What the words ask for besides a command.
enum class TopLevel { help, version };

struct UsageError {
  std::string message;
  const char* usage;  // the usage it refers to, whose --help is pointed to
};

using Parsed = std::variant<CommandLine, TopLevel, UsageError>;

Parsed parse_command_line(int argc, const char* const* argv);

// The usage text of `command`.
const char* usage_of(Command command);

}  // namespace varnick::cli
