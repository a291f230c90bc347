/*
 * Manages the macOS launchd job of a service by running launchctl through the LaunchdHost runner
 * and parsing its text output. The label, the "system/" target and the plist path under
 * /Library/LaunchDaemons all derive from the service name, and render_launchd_plist writes the job
 * definition with XML-escaped paths. Stopping prints the job, boots it out, waits for its process
 * to exit, then polls until launchctl reports it unloaded, all within one deadline. Restart
 * refuses a job marked disabled, unloads a loaded job, runs the takeover callback, then bootstraps
 * the plist again.
 */
#include "system_service/macos/launchd.hpp"

#include <signal.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "commons/os_error.hpp"
#include "commons/storage/path_text.hpp"
#include "commons/text.hpp"
#include "commons/unicode.hpp"
#include "commons/utf8.hpp"

namespace trovane::system_service::macos {

namespace {

// Action phrases used in the "failed to" wording of each launchctl step.
constexpr std::string_view kPrintDisabledAction = "inspect Trovane automatic startup state";
constexpr std::string_view kPrintAction = "inspect whether the Trovane daemon is loaded";
constexpr std::string_view kBootoutAction = "unload Trovane daemon; the existing service may still be loaded";
constexpr std::string_view kWaitExitAction = "wait for the Trovane process to exit; the service may now be stopped";
constexpr std::string_view kWaitUnloadAction = "wait for the Trovane daemon to unload; the service may now be stopped";
// One budget for both the process-exit wait and the unload wait. It is five seconds longer than
// the ExitTimeOut of 30 written into the plist.
constexpr std::chrono::seconds kUnloadTimeout{35};

// The Char production of XML 1.0: tab, newline, carriage return and the ranges shown. Other
// control characters, the surrogate block, U+FFFE and U+FFFF are excluded.
bool xml_allowed(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         c >= 0x10000;
}

std::string_view trim(std::string_view text) { return commons::unicode_trim(text); }

// Splits on newline and drops one trailing carriage return per line. A final newline adds no empty
// line, but inner blank lines stay. Example: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string optional_debug(const std::optional<std::string_view>& v) {
  return v ? "Some(" + commons::debug_quote(*v) + ")" : std::string("None");
}

// Only a normal exit with kLaunchctlNotLoaded means not loaded. A signal or any other status is a
// real failure.
bool not_loaded(const CommandFailure& f) { return f.exited && f.code == kLaunchctlNotLoaded; }

std::expected<CommandOutput, CommandFailure> run(const LaunchdHost& host, std::vector<std::string> args) {
  return host.runner(kLaunchctl, args);
}

std::vector<std::string> print_args(std::string_view name) { return {"print", launchd_service_target(name)}; }

}  // namespace

std::expected<bool, int> probe_process(std::int32_t pid) {
  // Signal 0 only tests for existence. EPERM means the process exists under another user, so it
  // counts as alive, and ESRCH means it is gone. Any other errno is returned.
  if (::kill(pid, 0) == 0 || errno == EPERM) return true;
  if (errno == ESRCH) return false;
  return std::unexpected(errno);
}

std::string launchd_label(std::string_view name) { return "com.marvotel." + std::string(name); }

std::string launchd_service_target(std::string_view name) { return "system/" + launchd_label(name); }

std::filesystem::path launchd_definition_path(std::string_view name) {
  return std::filesystem::path("/Library/LaunchDaemons") / (launchd_label(name) + ".plist");
}

std::expected<std::string, SystemServiceError> escape_plist_text(const std::filesystem::path& path,
                                                                 std::string_view field) {
  // The whole path is validated first, so decode_utf8 below sees only valid sequences.
  const std::string& bytes = path.native();
  if (!commons::is_valid_utf8(bytes)) {
    return std::unexpected(
        SystemServiceError::invalid_spec(fmt::format("{} is not valid UTF-8: {}", field, commons::debug_quote(bytes))));
  }
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t start = i;
    char32_t c = 0;
    i += commons::decode_utf8(bytes, i, c);
    // Forbidden characters are refused rather than escaped, because XML 1.0 cannot represent them
    // even as character references.
    if (!xml_allowed(c)) {
      return std::unexpected(SystemServiceError::invalid_spec(fmt::format(
          "{} contains a character forbidden by XML 1.0: U+{:04X}", field, static_cast<std::uint32_t>(c))));
    }
    // The five markup characters become entities, and every other character is copied as its
    // original bytes. Example: "/opt/a&b" becomes "/opt/a&amp;b".
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&apos;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.append(bytes, start, i - start);
    }
  }
  return out;
}

std::expected<std::string, SystemServiceError> render_launchd_plist(const ServiceSpec& spec) {
  auto executable = escape_plist_text(spec.executable, "executable");
  if (!executable) return std::unexpected(executable.error());
  auto config = escape_plist_text(spec.config_path, "config_path");
  if (!config) return std::unexpected(config.error());
  auto state = escape_plist_text(spec.state_dir, "state_dir");
  if (!state) return std::unexpected(state.error());
  // KeepAlive with SuccessfulExit false makes launchd relaunch the job only after an unsuccessful
  // exit, no sooner than the 5-second ThrottleInterval apart. RunAtLoad starts the job as soon as
  // it is loaded.
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<!-- {} -->\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "    <key>Label</key>\n"
      "    <string>{}</string>\n"
      "    <key>ProgramArguments</key>\n"
      "    <array>\n"
      "        <string>{}</string>\n"
      "        <string>--config</string>\n"
      "        <string>{}</string>\n"
      "        <string>--state-dir</string>\n"
      "        <string>{}</string>\n"
      "        <string>start</string>\n"
      "    </array>\n"
      "    <key>RunAtLoad</key>\n"
      "    <true/>\n"
      "    <key>EnvironmentVariables</key>\n"
      "    <dict>\n"
      "        <key>{}</key>\n"
      "        <string>{}</string>\n"
      "    </dict>\n"
      "    <key>KeepAlive</key>\n"
      "    <dict>\n"
      "        <key>SuccessfulExit</key>\n"
      "        <false/>\n"
      "    </dict>\n"
      "    <key>ThrottleInterval</key>\n"
      "    <integer>5</integer>\n"
      "    <key>ExitTimeOut</key>\n"
      "    <integer>{}</integer>\n"
      "</dict>\n"
      "</plist>\n",
      kOwnershipMarker, launchd_label(spec.name), *executable, *config, *state, kServiceNameVariable, spec.name,
      30);
}

std::expected<LaunchdServiceState, std::string> parse_launchctl_print(std::string_view output,
                                                                      std::string_view target) {
  const std::string head = std::string(target) + " = {\n";
  std::string_view body = trim(output);
  // The exact first line is checked on the untrimmed output, and the closing brace on the trimmed
  // output.
  if (!output.starts_with(head) || body.empty() || body.back() != '}') {
    return std::unexpected(std::string("launchctl returned an unrecognized service response"));
  }
  std::optional<std::string_view> state;
  std::optional<std::string_view> pid;
  // Only the first match of each key counts, and only single-tab lines match, so deeper nested
  // entries are ignored.
  for (std::string_view line : lines_of(output)) {
    if (!state && line.starts_with("\tstate = ")) state = line.substr(9);
    if (!pid && line.starts_with("\tpid = ")) pid = line.substr(7);
  }
  // A pid line decides alone, whatever the state. Example: "\tpid = 812" gives running with pid
  // 812, while "0", "-3" or "12x" are errors.
  if (pid) {
    std::string_view text = trim(*pid);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value < 1) {
      return std::unexpected(fmt::format("launchctl returned an invalid pid {}", commons::debug_quote(*pid)));
    }
    return LaunchdServiceState{true, value};
  }
  if (state) {
    std::string_view s = trim(*state);
    // Without a pid, only these state words mean a stopped job. Any other state, or none at all,
    // is an error naming both values.
    if (s == "exited" || s == "waiting" || s == "not running" || s == "spawn failed" || s == "spawn scheduled") {
      return LaunchdServiceState{};
    }
  }
  return std::unexpected(fmt::format("launchctl did not identify a process or a stopped service state: state={}, pid={}",
                                     optional_debug(state), optional_debug(pid)));
}

std::expected<LaunchdServiceState, std::string> query_launchd_service(std::string_view name, const LaunchdHost& host) {
  auto printed = run(host, print_args(name));
  if (!printed) return std::unexpected(printed.error().message);
  return parse_launchctl_print(commons::lossy_utf8(printed->out), launchd_service_target(name));
}

std::expected<void, SystemServiceError> unload_launchd_service(std::string_view print_output, std::string_view name,
                                                               const LaunchdHost& host) {
  const std::string target = launchd_service_target(name);
  auto state = parse_launchctl_print(print_output, target);
  // An unparsable print is reported under the print action before anything is booted out.
  if (!state) return std::unexpected(SystemServiceError::command_failed(std::string(kPrintAction), state.error()));
  if (auto out = run(host, {"bootout", target}); !out) {
    return std::unexpected(SystemServiceError::command_failed(std::string(kBootoutAction), out.error().message));
  }
  // The deadline starts after bootout and covers both waits below.
  const auto deadline = host.clock.now() + kUnloadTimeout;
  // The exit wait runs only when a process was seen. Otherwise control goes straight to the unload
  // wait.
  if (state->running) {
    for (;;) {
      auto exists = host.process_exists(state->pid);
      if (!exists) {
        return std::unexpected(SystemServiceError::command_failed(
            std::string(kWaitExitAction),
            fmt::format("failed to inspect process {}: {}", state->pid, commons::os_error_text(exists.error()))));
      }
      if (!*exists) break;
      // A zero interval is taken to mean the deadline has passed.
      auto wait = poll_interval(host.clock, deadline);
      if (wait == WaitClock::duration::zero()) {
        return std::unexpected(SystemServiceError::command_failed(
            std::string(kWaitExitAction), fmt::format("timed out waiting for process {} to exit", state->pid)));
      }
      host.clock.sleep_for(wait);
    }
  }
  // Each successful print means the job is still loaded. Only the not-loaded exit status ends this
  // wait successfully.
  for (;;) {
    auto printed = run(host, print_args(name));
    if (!printed) {
      if (not_loaded(printed.error())) return {};
      return std::unexpected(SystemServiceError::command_failed(std::string(kWaitUnloadAction), printed.error().message));
    }
    auto wait = poll_interval(host.clock, deadline);
    if (wait == WaitClock::duration::zero()) {
      return std::unexpected(SystemServiceError::command_failed(
          std::string(kWaitUnloadAction), fmt::format("timed out waiting for {} to unload", target)));
    }
    host.clock.sleep_for(wait);
  }
}

std::expected<void, SystemServiceError> stop_launchd_service(std::string_view name, const LaunchdHost& host) {
  auto printed = run(host, print_args(name));
  // A loaded job is unloaded using this same print output, without a second print.
  if (printed) return unload_launchd_service(commons::lossy_utf8(printed->out), name, host);
  // A job that is not loaded counts as already stopped.
  if (not_loaded(printed.error())) return {};
  return std::unexpected(SystemServiceError::command_failed(std::string(kPrintAction), printed.error().message));
}

std::expected<void, SystemServiceError> restart_launchd_service(std::string_view name,
                                                                const std::filesystem::path& definition,
                                                                const TakeOver& take_over, const LaunchdHost& host) {
  // The disabled state is read before anything is stopped, so a disabled job is refused while it
  // is still running.
  auto disabled = run(host, {"print-disabled", "system"});
  if (!disabled) {
    return std::unexpected(
        SystemServiceError::command_failed(std::string(kPrintDisabledAction), disabled.error().message));
  }
  const std::string label = launchd_label(name);
  const std::string quoted_label = "\"" + label + "\"";
  bool header = false;
  // Named: the lines are views into it, and a temporary in the loop's range expression would be
  // gone before the first of them is read.
  const std::string text = commons::lossy_utf8(disabled->out);
  for (std::string_view raw : lines_of(text)) {
    std::string_view line = trim(raw);
    if (!header) {
      // Lines before "disabled services = {" are skipped, and the label is searched for only after
      // it.
      header = line == "disabled services = {";
      continue;
    }
    auto arrow = line.find("=>");
    // Keys appear in quotes, so the label is compared with quotes added. Lines without "=>" or for
    // other labels are skipped.
    if (arrow == std::string_view::npos || trim(line.substr(0, arrow)) != quoted_label) continue;
    std::string_view value = trim(line.substr(arrow + 2));
    // An enabled entry ends the scan, and a label never listed is treated the same. Any other
    // value is an error.
    if (value == "true" || value == "disabled") return std::unexpected(SystemServiceError::service_disabled(std::string(name)));
    if (value == "false" || value == "enabled") break;
    return std::unexpected(SystemServiceError::command_failed(
        std::string(kPrintDisabledAction),
        fmt::format("launchctl returned unexpected state {} for {}", commons::debug_quote(value), label)));
  }
  // Without the header line, the output is rejected as a whole.
  if (!header) {
    return std::unexpected(SystemServiceError::command_failed(
        std::string(kPrintDisabledAction), "launchctl returned an unrecognized print-disabled response"));
  }

  const std::vector<std::string> bootstrap = {"bootstrap", "system", commons::storage::display_path(definition)};
  auto printed = run(host, print_args(name));
  if (printed) {
    // Unload, takeover and bootstrap happen strictly in this order, so the takeover runs only
    // after launchd has released the job.
    if (auto r = unload_launchd_service(commons::lossy_utf8(printed->out), name, host); !r) return r;
    if (auto r = take_over(); !r) return r;
    // The job has already been unloaded when this failure is returned.
    if (auto loaded = run(host, bootstrap); !loaded) {
      return std::unexpected(
          SystemServiceError::restart_after_stop_failed(std::string(name), definition, loaded.error().message));
    }
    return {};
  }
  // Any print failure other than not-loaded ends the restart before the takeover.
  if (!not_loaded(printed.error())) {
    return std::unexpected(SystemServiceError::command_failed(std::string(kPrintAction), printed.error().message));
  }
  if (auto r = take_over(); !r) return r;
  if (auto loaded = run(host, bootstrap); !loaded) {
    // The not-loaded print message travels along with the bootstrap message.
    return std::unexpected(
        SystemServiceError::restart_failed(std::string(name), printed.error().message, loaded.error().message));
  }
  return {};
}

}  // namespace trovane::system_service::macos
