// The varnick command: compare two files, write a delta, rebuild a target.
// A thin client of the engine and the delta layer; this file turns the
// words into a command and whatever stops it into a message and an exit
// status.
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
#include "varnick/format/delta_errors.hpp"
#include "exit_status.hpp"
#include "interruption.hpp"
#include "messages.hpp"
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

int run(int argc, char** argv) {
  // The one setting the command reads, here at its edge.
  Parsed parsed = parse_command_line(argc, argv, std::getenv("VARNICK_THREADS"));
  if (const auto* error = std::get_if<UsageError>(&parsed)) {
    // The reason first, then where the usage is: a screen of usage text
    // would push the reason out of sight.
    complain(error->message);
    const std::string help = "varnick " + (error->command.empty() ? "" : error->command + " ") + "--help";
    std::fprintf(stderr, "Try '%s' for more information.\n", help.c_str());
    return kTrouble;
  }
  if (const auto* top = std::get_if<TopLevel>(&parsed)) {
    return print(*top == TopLevel::help ? std::string(kUsage) : std::string("varnick ") + VARNICK_VERSION + "\n");
  }
  const CommandLine& line = std::get<CommandLine>(parsed);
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
int run_reporting(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const delta::Cancelled&) {
    // Unwound: the temporary is gone. The status comes from the signal.
  } catch (const delta::EngineError& error) {
    if (error.error().kind != ErrorKind::cancelled) complain(describe(error.error()));
  } catch (const delta::Problem& problem) {
    complain(describe(problem));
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

// Under exhausted memory even a std::bad_alloc may not be thrown: the
// runtime has no memory for the exception object (its emergency reserve is
// itself allocated at start-up, and may have failed) and terminates. Such a
// terminate comes right after a failed allocation: report it as the out of
// memory it is, with the usual status. (An exception may be active: the
// one being reported, when the report itself could not allocate. Every
// exception is caught in run_reporting, so a terminate with memory gone is
// no other fault.)
[[noreturn]] void on_terminate() noexcept {
  if (errno == ENOMEM) {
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

int main(int argc, char** argv) {
  using namespace varnick::cli;
  std::set_terminate(on_terminate);
  hold_closed_standard_descriptors();
  const InterruptionHandlers handlers;
  const int status = run_reporting(argc, argv);
  // Whatever the command got to, a signal decides how it ended.
  if (const int signal_number = InterruptionHandlers::received(); signal_number != 0) {
    return exit_status_for_signal(signal_number);
  }
  return status;
}
