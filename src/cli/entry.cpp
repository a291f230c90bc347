#include "cli/entry.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/command_line.hpp"
#include "cli/dispatch.hpp"
#include "commons/exit_status.hpp"
#include "runtime/log/local_offset.hpp"
#include "commons/os_error.hpp"
#include "runtime/counting_allocator.hpp"
#include "runtime/runtime.hpp"
#include "runtime/signals.hpp"
#include "runtime/thread_role.hpp"
#include "version.hpp"

namespace trovane::cli {
namespace {

constexpr const char* kOffsetWarning =
    "Warning: failed to detect local UTC offset, log timestamps will use UTC. This can happen in minimal containers "
    "or when TZ data is missing.\n";

void write_all(std::FILE* stream, const std::string& text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
}

// What the entry itself prints on standard output (help, the version line) is the whole result
// of the request: when it cannot be written, the request failed.
bool write_report(const std::string& text) {
  if (text.empty()) return true;
  if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0) return true;
  write_all(stderr, fmt::format("failed to write to standard output: {}\n", commons::os_error_text(errno)));
  return false;
}

// Ends the process now, without unwinding or joining whatever threads the command left running;
// what was printed so far is flushed first.
[[noreturn]] void exit_now(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// The one place a command runs. Every command runs on the calling thread; the asynchronous
// runtime, once built here, is handed to run_command and shut down after a command that is Done.
CommandResult run_on_runtime(const Cli& cli, runtime::log::LocalUtcOffset offset) {
  runtime::Runtime* rt = nullptr;
  try {
    rt = new runtime::Runtime();
  } catch (const std::exception& e) {
    commons::invariant_failure(std::string("failed to build the asynchronous runtime: ") + e.what());
  }
  CommandResult result = run_command(cli, offset);
  // Only a command that is Done shuts the runtime down; the other endings exit at once.
  if (result && *result == RunOutcome::Done) delete rt;
  return result;
}

// A fault that escapes to the top of the main thread (an exception nobody handles) is a bug:
// report it and end with the internal-fault status rather than abort's signal status.
[[noreturn]] void report_uncaught_fault() {
  std::string what = "uncaught exception";
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what += ": ";
      what += ex.what();
    } catch (...) {
    }
  }
  commons::invariant_failure(what);
}

}  // namespace

int run_main(int argc, char** argv) {
  std::set_terminate(report_uncaught_fault);
  // A write to a closed pipe must fail as an error, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  runtime::link_counting_allocator();
  runtime::configure_heap(runtime::available_cpus());
  // Held back until the command is known: a service collects them from here on, so none is lost
  // or fatal while it starts up; every other command gets them back with their default action.
  runtime::signals::block_service_signals();

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ParseOutcome parsed = parse_command_line(args);
  if (!write_report(parsed.out)) return commons::kExitCommandError;
  write_all(stderr, parsed.err);
  if (!parsed.cli) return parsed.exit_status;
  Cli& cli = *parsed.cli;

  if (cli.command && std::holds_alternative<VersionCommand>(*cli.command)) {
    if (!write_report(fmt::format("{} {}\n", kProgramName, kVersionText))) return commons::kExitCommandError;
    return commons::kExitSuccess;
  }

  // Probed while the process has one thread: the C library's zone state is not shared yet.
  std::optional<runtime::log::LocalUtcOffset> offset = runtime::log::probe_local_utc_offset();
  if (!offset) {
    std::fputs(kOffsetWarning, stderr);
    offset = runtime::log::LocalUtcOffset{};
  }

  if (!cli.command) cli.command = StartCommand{};
  if (std::holds_alternative<StartCommand>(*cli.command)) {
    runtime::signals::start_signal_inbox();
  } else {
    runtime::signals::unblock_service_signals();
  }
  const CommandEnding ending = command_ending(run_on_runtime(cli, *offset));
  write_all(stdout, ending.out);
  write_all(stderr, ending.err);
  if (ending.at_once) exit_now(ending.status);
  return ending.status;
}

CommandEnding command_ending(const CommandResult& result) {
  if (!result) return {commons::kExitCommandError, "", result.error() + "\n", true};
  if (*result == RunOutcome::RestartRequested) {
    return {commons::kExitRestart, fmt::format("restart requested, exiting with {}\n", commons::kExitRestart), "",
            true};
  }
  return {commons::kExitSuccess, "", "", false};
}

}  // namespace trovane::cli
