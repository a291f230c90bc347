#pragma once

// `reload`: asks the one running server to re-read its configuration by sending it SIGHUP. The
// candidates are the processes named trovane; only those whose command line runs the server
// (`start`, or no command at all) count, so a one-shot trovane command running beside it is
// never signalled. With several servers it lists them and refuses to guess.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.hpp"
#include "cli/run_outcome.hpp"

namespace trovane::cli {

struct ReloadCandidate {
  pid_t pid = 0;
  std::string cmdline;  // the arguments joined by single spaces
  std::optional<std::string> config;
};

// The process ids of pgrep's output, without `own_pid` and without ids of zero or less.
std::vector<pid_t> parse_pgrep_output(std::string_view output, pid_t own_pid);

// The arguments of a /proc/<pid>/cmdline: split at NUL bytes, empty pieces dropped.
std::vector<std::string> split_cmdline(std::string_view raw);

// Whether a trovane command line runs the server: after the global options it names `start`, or
// no command at all. Help and version requests, and unknown options, do not.
bool runs_server(const std::vector<std::string>& args);

// The configuration path among the arguments (--config=, -c=, or --config / -c with a value).
std::optional<std::string> config_argument(const std::vector<std::string>& args);

// Reads the command line of `pid` from `proc_root`; nothing when it cannot be read (the
// process is gone or hidden) or runs no server.
std::optional<ReloadCandidate> server_candidate(pid_t pid, const std::string& proc_root = "/proc");

// The refusal text for two or more candidates.
std::string several_servers_text(const std::vector<ReloadCandidate>& candidates);

CommandStatus run_reload_command();

}  // namespace trovane::cli
