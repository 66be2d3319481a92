#include "command_line.hpp"

#include <optional>
#include <string_view>

#include "usage_text.hpp"
#include "varnick/engine.hpp"

namespace varnick::cli {

namespace {

// The options a command accepts, as a set of flags.
enum Option : unsigned {
  kHelpOption = 1,
  kQuietOption = 2,
  kJsonOption = 4,
  kBlockSizeOption = 8,
  kLevelOption = 16,
  kSignatureOption = 32,
  kFormatOption = 64,
  kSeedOption = 128,
  kConnectionsOption = 256,
  kTimeoutOption = 512,
  kRetriesOption = 1024,
  kForFetchOption = 2048,
  kForceOption = 4096,
};

struct CommandRules {
  std::string_view name;
  Command command;
  std::size_t operand_count;
  unsigned options;
  const char* usage;
};

constexpr CommandRules kCommands[] = {
    {"diff", Command::diff, 2, kHelpOption | kQuietOption | kJsonOption | kBlockSizeOption, kDiffUsage},
    {"delta", Command::delta, 3, kHelpOption | kQuietOption | kBlockSizeOption | kLevelOption | kSignatureOption |
                                  kFormatOption | kForceOption,
     kDeltaUsage},
    {"patch", Command::patch, 3, kHelpOption | kForceOption, kPatchUsage},
    {"signature", Command::signature, 2,
     kHelpOption | kQuietOption | kBlockSizeOption | kForFetchOption | kForceOption, kSignatureUsage},
    {"fetch", Command::fetch, 2,
     kHelpOption | kQuietOption | kSignatureOption | kSeedOption | kConnectionsOption | kTimeoutOption | kRetriesOption |
         kForceOption,
     kFetchUsage},
};

// fetch's connections at once, and its timeout in seconds.
constexpr unsigned kMostConnections = 64, kLongestTimeout = 3600, kMostRetries = 100;

// 1 to `most`, digits only.
std::optional<unsigned> parse_count(std::string_view text, unsigned most) {
  if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  unsigned value = 0;
  for (char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
  if (value < 1 || value > most) return std::nullopt;
  return value;
}

// "0" to the largest block length, digits only.
std::optional<std::int32_t> parse_block_size(std::string_view text) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  if (value != 0 && !is_valid_block_size(value)) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// delta::kMinLevel to delta::kMaxLevel, digits only.
std::optional<int> parse_level(std::string_view text) {
  if (text.empty() || text.size() > 2 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  int value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  if (value < delta::kMinLevel || value > delta::kMaxLevel) return std::nullopt;
  return value;
}

// Whether `arg` is the option `name`, as "--name" or "--name=VALUE".
bool names_option(std::string_view arg, std::string_view name) {
  return arg.starts_with(name) && (arg.size() == name.size() || arg[name.size()] == '=');
}

// The value of the option `name` that `arg` (argv[i]) gives: after its '=',
// or the next word, which it then consumes; nothing when there is none.
std::optional<std::string_view> option_value(std::string_view arg, std::string_view name, int& i, int argc,
                                             const char* const* argv) {
  if (arg.size() > name.size()) return arg.substr(name.size() + 1);
  if (i + 1 == argc) return std::nullopt;
  return std::string_view(argv[++i]);
}

}  // namespace

const char* usage_of(Command command) {
  for (const CommandRules& rules : kCommands) {
    if (rules.command == command) return rules.usage;
  }
  return kUsage;
}

Parsed parse_command_line(int argc, const char* const* argv, const char* threads_setting) {
  unsigned threads = thread_count_setting(threads_setting);
  // `varnick --threads N COMMAND ...`: the option comes before the command,
  // since it is every command's.
  int first = 1;  // the command's word
  if (argc > 1 && names_option(argv[1], "--threads")) {
    const std::string_view arg = argv[1];
    const auto value = option_value(arg, "--threads", first, argc, argv);
    if (!value) return UsageError{"--threads needs a value", ""};
    const auto count = parse_count(*value, kMostThreads);
    if (!count) return UsageError{"--threads must be between 1 and " + std::to_string(kMostThreads), ""};
    threads = *count;
    ++first;
  }
  if (argc <= first) return UsageError{"no command given", ""};
  const std::string_view word = argv[first];
  if (word == "--help" || word == "-h" || word == "help") return TopLevel::help;
  if (word == "--version") return TopLevel::version;
  const CommandRules* rules = nullptr;
  for (const CommandRules& candidate : kCommands) {
    if (candidate.name == word) rules = &candidate;
  }
  if (rules == nullptr) return UsageError{"unknown command '" + std::string(word) + "'", ""};
  const std::string command(word);

  CommandLine line;
  line.command = rules->command;
  line.threads = threads;
  const auto accepts = [rules](Option option) { return (rules->options & option) != 0; };
  const auto bad_block_size = [&command] {
    return UsageError{"--block-size must be 0 or between 1 and " + std::to_string(kMaxBlockSize), command};
  };
  bool operands_only = false;
  bool block_size_given = false;
  for (int i = first + 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (operands_only || arg.empty() || arg[0] != '-' || arg == "-") {
      line.operands.emplace_back(arg);
    } else if (arg == "--") {
      operands_only = true;
    } else if (accepts(kHelpOption) && (arg == "--help" || arg == "-h")) {
      line.help = true;
    } else if (accepts(kQuietOption) && (arg == "--quiet" || arg == "-q")) {
      line.quiet = true;
    } else if (accepts(kJsonOption) && arg == "--json") {
      line.json = true;
    } else if (accepts(kForceOption) && arg == "--force") {
      line.force = true;
    } else if (accepts(kBlockSizeOption) && names_option(arg, "--block-size")) {
      const auto value = option_value(arg, "--block-size", i, argc, argv);
      if (!value) return UsageError{"--block-size needs a value", command};
      const auto block_size = parse_block_size(*value);
      if (!block_size) return bad_block_size();
      line.block_size = *block_size;
      block_size_given = true;
    } else if (accepts(kLevelOption) && names_option(arg, "--level")) {
      const auto value = option_value(arg, "--level", i, argc, argv);
      if (!value) return UsageError{"--level needs a value", command};
      const auto level = parse_level(*value);
      if (!level) {
        return UsageError{"--level must be between " + std::to_string(delta::kMinLevel) + " and " +
                              std::to_string(delta::kMaxLevel),
                          command};
      }
      line.level = *level;
    } else if (accepts(kFormatOption) && names_option(arg, "--format")) {
      const auto value = option_value(arg, "--format", i, argc, argv);
      if (!value || (*value != "2" && *value != "3")) return UsageError{"--format must be 2 or 3", command};
      line.format = *value == "2" ? 2 : 3;
    } else if (accepts(kSignatureOption) && names_option(arg, "--signature")) {
      const auto value = option_value(arg, "--signature", i, argc, argv);
      if (!value || value->empty()) return UsageError{"--signature needs a file name", command};
      line.signature = std::string(*value);
    } else if (accepts(kForFetchOption) && arg == "--for-fetch") {
      line.for_fetch = true;
    } else if (accepts(kSeedOption) && names_option(arg, "--seed")) {
      const auto value = option_value(arg, "--seed", i, argc, argv);
      if (!value || value->empty()) return UsageError{"--seed needs a file name", command};
      line.seeds.emplace_back(*value);
    } else if (accepts(kConnectionsOption) && names_option(arg, "--connections")) {
      const auto value = option_value(arg, "--connections", i, argc, argv);
      const auto count = value ? parse_count(*value, kMostConnections) : std::nullopt;
      if (!count) return UsageError{"--connections must be between 1 and " + std::to_string(kMostConnections), command};
      line.connections = *count;
    } else if (accepts(kTimeoutOption) && names_option(arg, "--timeout")) {
      const auto value = option_value(arg, "--timeout", i, argc, argv);
      const auto seconds = value ? parse_count(*value, kLongestTimeout) : std::nullopt;
      if (!seconds) return UsageError{"--timeout must be between 1 and " + std::to_string(kLongestTimeout) + " seconds", command};
      line.timeout = *seconds;
    } else if (accepts(kRetriesOption) && names_option(arg, "--retries")) {
      const auto value = option_value(arg, "--retries", i, argc, argv);
      const auto count = !value ? std::nullopt : *value == "0" ? std::optional<unsigned>(0) : parse_count(*value, kMostRetries);
      if (!count) return UsageError{"--retries must be between 0 and " + std::to_string(kMostRetries), command};
      line.retries = *count;
    } else {
      return UsageError{"unknown option " + std::string(arg), command};
    }
  }
  if (line.signature && block_size_given) {
    return UsageError{"--block-size cannot be given with --signature: the signature's block length is used",
                      command};
  }
  // From a signature, delta takes TARGET DELTA.
  const std::size_t operand_count =
      line.signature && line.command == Command::delta ? rules->operand_count - 1 : rules->operand_count;
  if (!line.help && line.operands.size() != operand_count) {
    if (line.command == Command::fetch) {
      return UsageError{"expected a URL and an output file name, got " + std::to_string(line.operands.size()) +
                            " operands",
                        command};
    }
    return UsageError{"expected " + std::to_string(operand_count) + " file names, got " +
                          std::to_string(line.operands.size()),
                      command};
  }
  return line;
}

}  // namespace varnick::cli
