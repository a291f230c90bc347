/*
 * Reloads a running server by finding it and sending it SIGHUP. `pgrep -x trovane` lists the
 * processes with that exact name, `parse_pgrep_output` turns its output into ids without this
 * process, and `server_candidate` reads each id's NUL-separated command line, keeping only those
 * that `runs_server` judges to run the server. The signal is sent only when exactly one candidate
 * remains; no candidate and several candidates both end with an error text.
 */
#include "cli/reload_command.hpp"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fmt/format.h>
#include <fstream>
#include <sstream>

#include "commons/os_error.hpp"
#include "commons/storage/path_text.hpp"
#include "commons/text.hpp"
#include "commons/utf8.hpp"
#include "runtime/child_process.hpp"

namespace trovane::cli {

namespace {

constexpr std::string_view kNoneFound = "No running trovane process found";

std::string_view trim(std::string_view s) {
  // These are the six ASCII whitespace characters, tested directly so the result does not depend
  // on the locale.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<pid_t> parse_pid(std::string_view text) {
  // `std::from_chars` refuses a leading '+', so it is dropped here. "+42" gives 42, "42x" and ""
  // give nothing, and a value outside int32 fails with an out-of-range error.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

void print_line(const std::string& line) {
  // The flush makes each progress line visible before the signal is sent or an error is returned.
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::vector<pid_t> parse_pgrep_output(std::string_view output, pid_t own_pid) {
  std::vector<pid_t> pids;
  std::size_t start = 0;
  // `<=` lets a final line with no newline through. Input ending in "\n" leaves an empty last
  // piece, which the emptiness check skips. For example, "12\n34\n" with own id 34 gives {12}.
  while (start <= output.size()) {
    auto end = output.find('\n', start);
    auto line = trim(output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!line.empty()) {
      // Zero and negative ids name process groups to kill(2): never a target.
      if (auto pid = parse_pid(line); pid && *pid > 0 && *pid != own_pid) pids.push_back(*pid);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return pids;
}

// /proc cmdline separates arguments with NUL and ends with one. Empty pieces, such as the one
// after the trailing NUL or an empty argument, are dropped, and invalid UTF-8 bytes are replaced.
std::vector<std::string> split_cmdline(std::string_view raw) {
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < raw.size()) {
    auto end = raw.find('\0', start);
    if (end == std::string_view::npos) end = raw.size();
    if (end > start) args.push_back(commons::lossy_utf8(raw.substr(start, end - start)));
    start = end + 1;
  }
  return args;
}

bool runs_server(const std::vector<std::string>& args) {
  // args[0] is the program. The global options may stand before and after the command.
  std::optional<std::string_view> command;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") {
      if (!command && i + 1 < args.size()) command = args[i + 1];
      break;
    }
    // These options take the next argument as their value, which is skipped so that it is not
    // mistaken for the command.
    if (a == "--config" || a == "-c" || a == "--state-dir") {
      ++i;
      continue;
    }
    // The attached forms, such as "--config=x.toml" and "-cx.toml", carry their value in the same
    // argument.
    if (a.starts_with("--config=") || a.starts_with("--state-dir=") || (a.starts_with("-c") && !a.starts_with("--"))) {
      continue;
    }
    if (a.starts_with('-')) return false;  // help, version, or anything this program would refuse
    if (!command) command = a;
  }
  // No command at all also counts as a server. For example, "trovane -c x.toml start" and "trovane
  // --state-dir d" give true, while "trovane reload" and "trovane --help" give false.
  return !command || *command == "start";
}

std::optional<std::string> config_argument(const std::vector<std::string>& args) {
  // Returns the value of the first config option found. A trailing "-c" with no value gives
  // nothing, and scanning does not stop at "--".
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.starts_with("--config=")) return a.substr(9);
    if (a.starts_with("-c=")) return a.substr(3);
    if (a == "-c" || a == "--config") {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<ReloadCandidate> server_candidate(pid_t pid, const std::string& proc_root) {
  std::ifstream in(fmt::format("{}/{}/cmdline", proc_root, pid), std::ios::binary);
  // A process that exits between pgrep and this read, or whose entry cannot be opened, is simply
  // not a candidate.
  if (!in) return std::nullopt;
  std::stringstream raw;
  raw << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto args = split_cmdline(raw.str());
  // An empty command line (a process that is exiting) proves nothing about what it runs.
  if (args.empty() || !runs_server(args)) return std::nullopt;
  // The joined text is used only for display in the list of several servers.
  std::string joined;
  for (const auto& a : args) {
    if (!joined.empty()) joined += ' ';
    joined += a;
  }
  return ReloadCandidate{pid, std::move(joined), config_argument(args)};
}

std::string several_servers_text(const std::vector<ReloadCandidate>& candidates) {
  std::string text = fmt::format("Found {} trovane processes:", candidates.size());
  for (const auto& c : candidates) {
    text += fmt::format("\n  - pid={} cmdline={} config={}", c.pid, commons::debug_quote(c.cmdline),
                        c.config.value_or("<none>"));
  }
  text +=
      "\nRefusing to guess which one to reload. This build has no Admin HTTP reload; send SIGHUP to the intended PID "
      "explicitly.";
  return text;
}

CommandStatus run_reload_command() {
  auto child = runtime::ChildProcess::spawn("pgrep", {"-x", "trovane"});
  if (!child) return std::unexpected("Failed to execute pgrep: " + commons::io_error_text(child.error()));
  auto done = child->wait_blocking();
  if (!done) return std::unexpected("Failed to execute pgrep: " + commons::io_error_text(done.error()));
  // pgrep exits unsuccessfully when nothing matches, so that case is reported as no process found
  // rather than as a failure to run pgrep.
  if (!done->success()) return std::unexpected(std::string(kNoneFound));

  std::vector<ReloadCandidate> candidates;
  for (pid_t pid : parse_pgrep_output(commons::lossy_utf8(done->out), ::getpid())) {
    if (auto candidate = server_candidate(pid)) candidates.push_back(std::move(*candidate));
  }
  if (candidates.empty()) return std::unexpected(std::string(kNoneFound));
  // With several candidates the command lists them all and sends nothing, because it has no way to
  // choose one.
  if (candidates.size() > 1) return std::unexpected(several_servers_text(candidates));

  pid_t pid = candidates.front().pid;
  print_line(fmt::format("Sending SIGHUP to process {}...", pid));
  // `kill` can still fail here, for example when the process exited after it was found or belongs
  // to another user.
  if (::kill(pid, SIGHUP) != 0) return std::unexpected("Failed to send signal: " + commons::os_error_text(errno));
  print_line(fmt::format("SIGHUP sent to process {}", pid));
  return {};
}

}  // namespace trovane::cli
