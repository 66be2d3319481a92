// The varnick command: compare two files, write a delta, rebuild a target.
// A thin client of the engine and the delta format.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "block_index.hpp"
#include "compute_diff.hpp"
#include "default_block_size.hpp"
#include "delta_file.hpp"

namespace {

// Exit statuses as cmp and diff use them.
constexpr int kSame = 0;
constexpr int kDiffers = 1;
constexpr int kTrouble = 2;

// Below this a comparison ends before a progress line would be worth seeing.
constexpr std::uint64_t kProgressThreshold = std::uint64_t{64} << 20;

constexpr const char* kUsage =
    "usage: varnick [--help] [--version] COMMAND ...\n"
    "\n"
    "Describes a target file as ranges of a source file plus new bytes.\n"
    "\n"
    "commands:\n"
    "  diff SOURCE TARGET    compare; exit 0 if the target is made of source blocks only, 1 if not\n"
    "  delta SOURCE TARGET DELTA\n"
    "                        write a delta file that rebuilds TARGET from SOURCE\n"
    "  patch SOURCE DELTA OUTPUT\n"
    "                        rebuild the target from SOURCE and DELTA into OUTPUT\n"
    "\n"
    "Run 'varnick COMMAND --help' for a command's options. Exit status 2 means trouble.\n";

constexpr const char* kDiffUsage =
    "usage: varnick diff SOURCE TARGET [--block-size N] [--json] [--quiet]\n"
    "\n"
    "Compares TARGET with SOURCE and prints a summary: the state (same, diff or new),\n"
    "the block length, the match and new-data records, the bytes reused and new.\n"
    "\n"
    "  --block-size N  block length in bytes, 1 to 67108864; 0 or absent chooses one\n"
    "                  from the source's size (64 up to 512 MiB, doubling beyond)\n"
    "  --json          print the result as JSON: {\"state\": ..., \"infos\": [...]}\n"
    "  --quiet         no progress line\n"
    "\n"
    "Exit status: 0 same, 1 diff or new, 2 trouble.\n";

constexpr const char* kDeltaUsage =
    "usage: varnick delta SOURCE TARGET DELTA [--block-size N] [--quiet]\n"
    "\n"
    "Writes DELTA: the records that rebuild TARGET from SOURCE, the new bytes, and\n"
    "the sizes and SHA-256 digests of both files. The file appears whole or not at all.\n"
    "\n"
    "  --block-size N  as for diff\n"
    "  --quiet         no progress line\n";

constexpr const char* kPatchUsage =
    "usage: varnick patch SOURCE DELTA OUTPUT [--quiet]\n"
    "\n"
    "Rebuilds the target into OUTPUT. SOURCE must be the file the delta was made\n"
    "from (its size and SHA-256 are checked first); OUTPUT is replaced only once\n"
    "the rebuilt file's size and SHA-256 equal the recorded ones.\n";

struct Options {
  std::vector<std::string> operands;
  std::optional<std::string> block_size;
  bool json = false;
  bool quiet = false;
  bool help = false;
};

int trouble(const std::string& message) {
  std::fprintf(stderr, "varnick: %s\n", message.c_str());
  return kTrouble;
}

// Parses the words after the command. Returns an error message, or nothing.
std::optional<std::string> parse(int argc, char** argv, int first, bool takes_block_size, bool takes_json,
                                 Options& options) {
  bool operands_only = false;
  for (int i = first; i < argc; ++i) {
    const std::string word = argv[i];
    if (operands_only || word.empty() || word[0] != '-' || word == "-") {
      options.operands.push_back(word);
    } else if (word == "--") {
      operands_only = true;
    } else if (word == "--help" || word == "-h") {
      options.help = true;
    } else if (word == "--quiet" || word == "-q") {
      options.quiet = true;
    } else if (takes_json && word == "--json") {
      options.json = true;
    } else if (takes_block_size && word == "--block-size") {
      if (i + 1 == argc) return "--block-size needs a value";
      options.block_size = argv[++i];
    } else if (takes_block_size && word.rfind("--block-size=", 0) == 0) {
      options.block_size = word.substr(std::strlen("--block-size="));
    } else {
      return "unknown option " + word;
    }
  }
  return std::nullopt;
}

// The block length to use for `source`: given (0 means the default) or chosen.
std::optional<std::int32_t> block_size_for(const Options& options, const std::string& source) {
  std::int64_t value = 0;
  if (options.block_size) {
    const std::string& text = *options.block_size;
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    value = std::stoll(text);
    if (value > varnick::kMaxBlockSize) return std::nullopt;
  }
  return value == 0 ? varnick::default_block_size(source.c_str()) : static_cast<std::int32_t>(value);
}

class ProgressLine {
 public:
  explicit ProgressLine(bool wanted) : wanted_(wanted && ::isatty(STDERR_FILENO)) {
    progress_.report = &ProgressLine::report;
    progress_.context = this;
  }
  ~ProgressLine() {
    if (shown_) std::fputs("\r\033[K", stderr);
  }
  const varnick::ScanProgress* get() const { return wanted_ ? &progress_ : nullptr; }

 private:
  static void report(void* context, std::uint64_t done, std::uint64_t total) {
    auto* self = static_cast<ProgressLine*>(context);
    if (total < kProgressThreshold) return;
    const int percent = static_cast<int>(std::min<std::uint64_t>(100, done * 100 / total));
    if (percent == self->last_percent_) return;
    self->last_percent_ = percent;
    self->shown_ = true;
    std::fprintf(stderr, "\rscanning the target: %3d%% (%llu of %llu MiB)", percent,
                 static_cast<unsigned long long>(done >> 20), static_cast<unsigned long long>(total >> 20));
    std::fflush(stderr);
  }

  bool wanted_;
  bool shown_ = false;
  int last_percent_ = -1;
  varnick::ScanProgress progress_;
};

void print_json(const varnick::DiffResult& result) {
  static char buffer[1 << 16];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  std::printf("{\"state\": %d, \"infos\": [", static_cast<int>(varnick::diff_state(result)));
  const char* separator = "";
  for (const varnick::DiffInfo& info : result.infos) {
    std::printf("%s{\"target_offset\": %llu, \"target_size\": %llu, \"source_offset\": %lld}", separator,
                static_cast<unsigned long long>(info.target_offset), static_cast<unsigned long long>(info.target_size),
                static_cast<long long>(info.source_offset));
    separator = ", ";
  }
  std::printf("]}\n");
}

void print_summary(const varnick::DiffResult& result, std::int32_t block_size, double seconds) {
  static constexpr const char* kStates[] = {"same", "diff", "new"};
  std::uint64_t matches = 0, new_records = 0, reused = 0, fresh = 0;
  for (const varnick::DiffInfo& info : result.infos) {
    if (info.is_new_data()) {
      ++new_records;
      fresh += info.target_size;
    } else {
      ++matches;
      reused += info.target_size;
    }
  }
  const double share = reused + fresh == 0 ? 0.0 : 100.0 * double(reused) / double(reused + fresh);
  std::printf("state: %s\n", kStates[static_cast<int>(varnick::diff_state(result))]);
  std::printf("block length: %d\n", block_size);
  std::printf("records: %llu match, %llu new data\n", static_cast<unsigned long long>(matches),
              static_cast<unsigned long long>(new_records));
  std::printf("bytes: %llu reused (%.1f%%), %llu new\n", static_cast<unsigned long long>(reused), share,
              static_cast<unsigned long long>(fresh));
  std::printf("elapsed: %.3f s\n", seconds);
}

int run(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return kTrouble;
  }
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kUsage, stdout);
    return kSame;
  }
  if (command == "--version") {
    std::printf("varnick %s\n", VARNICK_VERSION);
    return kSame;
  }

  const bool is_diff = command == "diff", is_delta = command == "delta", is_patch = command == "patch";
  if (!is_diff && !is_delta && !is_patch) return trouble("unknown command '" + command + "' (see varnick --help)");
  const char* usage = is_diff ? kDiffUsage : is_delta ? kDeltaUsage : kPatchUsage;
  Options options;
  if (const auto error = parse(argc, argv, 2, !is_patch, is_diff, options)) {
    std::fputs(usage, stderr);
    return trouble(*error);
  }
  if (options.help) {
    std::fputs(usage, stdout);
    return kSame;
  }
  const std::size_t wanted = is_diff ? 2 : 3;
  if (options.operands.size() != wanted) {
    std::fputs(usage, stderr);
    return trouble("expected " + std::to_string(wanted) + " file names, got " + std::to_string(options.operands.size()));
  }

  const std::string& source = options.operands[0];
  if (is_patch) {
    varnick::delta::apply_delta(source, options.operands[1], options.operands[2]);
    return kSame;
  }
  const std::string& target = options.operands[1];
  const auto block_size = block_size_for(options, source);
  if (!block_size) return trouble("--block-size must be 0 or between 1 and 67108864");

  const auto started = std::chrono::steady_clock::now();
  varnick::DiffResult result;
  {
    const ProgressLine progress(!options.quiet);
    result = varnick::compute_diff(source, target, *block_size, progress.get());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!result.error_message.empty()) return trouble(result.error_message);

  if (is_delta) {
    varnick::delta::write_delta(source, target, result, *block_size, options.operands[2]);
    return kSame;
  }
  if (options.json) {
    print_json(result);
  } else {
    print_summary(result, *block_size, seconds);
  }
  return varnick::diff_state(result) == varnick::DiffState::same ? kSame : kDiffers;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    return trouble("out of memory");
  } catch (const std::exception& error) {
    return trouble(error.what());
  }
}
