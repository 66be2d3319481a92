// The varnick command: compare two files, write a delta, rebuild a target.
// A thin client of the engine and the delta layer; this file turns the
// words into a command and whatever stops it into a message and an exit
// status.
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "command_line.hpp"
#include "commands.hpp"
#include "delta_errors.hpp"
#include "delta_format.hpp"
#include "exit_status.hpp"
#include "interruption.hpp"
#include "messages.hpp"
#include "signature_format.hpp"
#include "standard_output.hpp"
#include "usage_text.hpp"

namespace varnick::cli {

namespace {

int print(const std::string& text) {
  StandardOutput out;
  out.print(text);
  out.finish();
  return kSame;
}

int run(int argc, char** argv, unsigned threads) {
  Parsed parsed = parse_command_line(argc, argv);
  if (const auto* error = std::get_if<UsageError>(&parsed)) {
    // The reason first, then where the usage is: a screen of usage text
    // would push the reason out of sight. An error with a command's usage
    // comes from a command the parser knew, argv[1]. (The texts compared,
    // not their addresses: a literal need not have one address in every
    // file.)
    complain(error->message);
    if (error->usage != nullptr) {
      const std::string command = std::strcmp(error->usage, kUsage) == 0 ? "" : std::string(argv[1]) + " ";
      const std::string help = "varnick " + command + "--help";
      std::fprintf(stderr, "Try '%s' for more information.\n", help.c_str());
    }
    return kTrouble;
  }
  if (const auto* top = std::get_if<TopLevel>(&parsed)) {
    return print(*top == TopLevel::help ? std::string(kUsage) : std::string("varnick ") + VARNICK_VERSION + "\n");
  }
  CommandLine& line = std::get<CommandLine>(parsed);
  line.threads = threads;
  if (line.help) return print(usage_of(line.command));
  switch (line.command) {
    case Command::diff:
      return run_diff(line);
    case Command::delta:
      return run_delta(line);
    case Command::patch:
      return run_patch(line);
    case Command::signature:
      return run_signature(line);
    case Command::fetch:
      return run_fetch(line);
  }
  return kTrouble;
}

// Runs the command; every failure becomes one line on standard error.
int run_reporting(int argc, char** argv, unsigned threads) {
  try {
    return run(argc, argv, threads);
  } catch (const delta::Cancelled&) {
    // Unwound: the temporary is gone. The status comes from the signal.
  } catch (const delta::EngineError& error) {
    if (error.error().kind != ErrorKind::cancelled) complain(describe(error.error()));
  } catch (const delta::FileProblem& problem) {
    complain(describe(problem));
  } catch (const delta::DeltaFormatError& error) {
    complain(std::string("corrupt delta: ") + error.what());
  } catch (const signature::SignatureFormatError& error) {
    complain(std::string("corrupt signature: ") + error.what());
  } catch (const std::bad_alloc&) {
    complain("out of memory");
  } catch (const std::length_error&) {
    complain("out of memory");
  } catch (const std::exception& error) {
    complain(error.what());
  }
  return kTrouble;
}

}  // namespace

}  // namespace varnick::cli

namespace varnick::cli {
namespace {

// `varnick --threads N COMMAND ...`: the threads of the command's work, in
// place of VARNICK_THREADS. Returns how many words it took, or nothing
// after complaining about a bad value.
std::optional<int> take_threads(int argc, char** argv, unsigned& threads) {
  threads = thread_count_setting(std::getenv("VARNICK_THREADS"));
  if (argc < 2) return 0;
  const std::string_view word = argv[1];
  std::string_view value;
  int taken = 0;
  if (word == "--threads") {
    if (argc < 3) {
      complain("--threads needs a value");
      return std::nullopt;
    }
    value = argv[2];
    taken = 2;
  } else if (word.starts_with("--threads=")) {
    value = word.substr(std::strlen("--threads="));
    taken = 1;
  } else {
    return 0;
  }
  if (value.empty() || value.size() > 4 || value.find_first_not_of("0123456789") != std::string_view::npos ||
      std::stoi(std::string(value)) < 1 || std::stoi(std::string(value)) > 1024) {
    complain("--threads must be between 1 and 1024");
    return std::nullopt;
  }
  threads = static_cast<unsigned>(std::stoi(std::string(value)));
  return taken;
}

}  // namespace
}  // namespace varnick::cli

namespace varnick::cli {
namespace {

// Under exhausted memory even a std::bad_alloc may not be thrown: the
// runtime has no memory for the exception object (its emergency reserve is
// itself allocated at start-up, and may have failed) and terminates. Such a
// terminate comes right after a failed allocation, with no exception
// active: report it as the out of memory it is, with the usual status.
[[noreturn]] void on_terminate() noexcept {
  if (errno == ENOMEM && !std::current_exception()) {
    // Several threads (the compression workers) may run out at once: one
    // says so and ends the process, the others wait for that end.
    static std::atomic<bool> said{false};
    if (said.exchange(true)) {
      for (;;) ::pause();
    }
    static constexpr char kMessage[] = "varnick: out of memory\n";
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    ::_exit(kTrouble);
  }
  std::abort();
}

}  // namespace
}  // namespace varnick::cli

namespace varnick::cli {
namespace {
constexpr std::size_t kRoomForLibcrypto = std::size_t{4} << 20;
}  // namespace
}  // namespace varnick::cli

int main(int argc, char** argv) {
  using namespace varnick::cli;
  std::set_terminate(on_terminate);
  hold_closed_standard_descriptors();
  // libcrypto's digests set up first, and only with room to spare: OpenSSL
  // 3 whose set-up of its method store runs out of memory crashes on that
  // digest (a lock it never made) instead of failing it. The set-up takes
  // well under the 4 MiB probed here (mapped and given back at once), so a
  // process short of memory says so instead.
  void* const room = std::malloc(kRoomForLibcrypto);
  std::free(room);
  unsigned char digest[EVP_MAX_MD_SIZE];
  if (room == nullptr || EVP_Digest("", 0, digest, nullptr, EVP_sha256(), nullptr) != 1 ||
      EVP_Digest("", 0, digest, nullptr, EVP_md5(), nullptr) != 1) {
    complain("out of memory");
    return kTrouble;
  }
  const InterruptionHandlers handlers;
  unsigned threads = 0;
  const std::optional<int> taken = take_threads(argc, argv, threads);
  if (!taken) return kTrouble;
  // The command's words follow the threads option, as if it were not there.
  argv[*taken] = argv[0];
  const int status = run_reporting(argc - *taken, argv + *taken, threads);
  // Whatever the command got to, a signal decides how it ended.
  if (const int signal_number = InterruptionHandlers::received(); signal_number != 0) {
    return exit_status_for_signal(signal_number);
  }
  return status;
}
