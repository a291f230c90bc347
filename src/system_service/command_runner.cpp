/*
 * Runs service-manager programs as child processes and returns either their captured output or a
 * one-line failure text. run_service_command is the default CommandRunner. run_service_commands
 * feeds a list of ServiceCommand values through any runner and stops at the first failure. The
 * systemd_*_command builders pair a systemctl verb with a unit name and an action phrase.
 * query_main_pid runs one systemctl query, and parse_main_pid reads its answer.
 */
#include "system_service/command_runner.hpp"

#include <sys/wait.h>

#include <charconv>

#include <fmt/format.h>

#include "commons/os_error.hpp"
#include "commons/storage/path_text.hpp"
#include "commons/text.hpp"
#include "commons/unicode.hpp"
#include "commons/utf8.hpp"
#include "runtime/child_process.hpp"
#include "system_service/systemd_unit.hpp"

namespace trovane::system_service {

namespace {

// Cap, in characters, on the program output kept in a failure text.
constexpr std::size_t kDetailMaxChars = 1024;

}  // namespace

std::string command_failure_text(std::string_view program, std::optional<int> exit_code, std::string_view out,
                                 std::string_view err) {
  std::string text = commons::lossy_utf8(err.empty() ? out : err);
  // Trimming comes before truncation, so surrounding whitespace never uses up the 1024-character
  // allowance. Output that is only whitespace ends up empty and selects the short form below.
  std::string condensed = commons::truncate_chars(commons::unicode_trim(text), kDetailMaxChars);
  std::string status = exit_code ? std::to_string(*exit_code) : std::string("signal");
  if (condensed.empty()) return fmt::format("{} exited with status {}", program, status);
  // Example: program /usr/bin/systemctl, exit code 5 and error text "  Unit x.service not
  // loaded.\n" give "/usr/bin/systemctl exited with status 5: Unit x.service not loaded.".
  return fmt::format("{} exited with status {}: {}", program, status, condensed);
}

std::expected<CommandOutput, CommandFailure> run_service_command(std::string_view program,
                                                                 const std::vector<std::string>& args) {
  // Spawn and wait failures share this text. Such a CommandFailure keeps exited false and code 0,
  // so it cannot be mistaken for a non-zero exit.
  auto cannot_start = [&](const std::error_code& ec) {
    return std::unexpected(
        CommandFailure{fmt::format("failed to execute {}: {}", program, commons::os_error_text(ec.value()))});
  };
  // The child runs in the C locale, so the captured text does not depend on the user's language
  // settings.
  auto child = runtime::ChildProcess::spawn(std::string(program), args, {.capture_stderr = true, .c_locale = true});
  if (!child) return cannot_start(child.error());
  auto ended = child->wait_blocking();
  if (!ended) return cannot_start(ended.error());
  CommandOutput output{std::move(ended->out), std::move(ended->err)};
  const int status = ended->wait_status;
  if (ended->success()) return output;
  std::optional<int> code;
  // Only a normal exit yields a code. A child ended any other way leaves code empty, which makes
  // exited false and makes the text say "signal".
  if (WIFEXITED(status)) code = WEXITSTATUS(status);
  return std::unexpected(CommandFailure{command_failure_text(program, code, output.out, output.err), code.has_value(),
                                        code.value_or(0)});
}

// The plain function converts to the std::function type, so any callable with the same signature
// can stand in for it.
CommandRunner system_command_runner() { return run_service_command; }

std::expected<void, SystemServiceError> run_service_commands(const std::vector<ServiceCommand>& commands,
                                                             const CommandRunner& runner) {
  // Commands run strictly in order. After the first failure no later command runs, and the
  // runner's message becomes the detail beside that command's action.
  for (const auto& command : commands) {
    auto ran = runner(command.program, command.args);
    if (!ran) return std::unexpected(SystemServiceError::command_failed(command.action, ran.error().message));
  }
  return {};
}

ServiceCommand systemd_reload_command() {
  return {std::string(kSystemctl), {"daemon-reload"}, "reload systemd definitions"};
}

ServiceCommand systemd_stop_command(std::string_view name) {
  return {std::string(kSystemctl), {"stop", systemd_unit_name(name)}, "stop Trovane daemon; the service may now be stopped"};
}

ServiceCommand systemd_start_command(std::string_view name) {
  return {std::string(kSystemctl),
          {"start", systemd_unit_name(name)},
          "start Trovane daemon; the service may now be stopped"};
}

ServiceCommand systemd_enable_command(std::string_view name) {
  return {std::string(kSystemctl), {"enable", systemd_unit_name(name)}, "enable Trovane automatic startup"};
}

ServiceCommand systemd_disable_command(std::string_view name) {
  return {std::string(kSystemctl), {"disable", systemd_unit_name(name)}, "disable Trovane automatic startup"};
}

std::expected<std::optional<std::uint32_t>, std::string> parse_main_pid(std::string_view output) {
  std::string_view text = commons::unicode_trim(output);
  // A leading plus is dropped here because from_chars does not accept one. A minus falls through
  // to the digit check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  auto invalid = [&](std::string_view reason) {
    return std::unexpected(fmt::format("invalid MainPID {}: {}", commons::debug_quote(output), reason));
  };
  if (text.empty()) return invalid("cannot parse integer from empty string");
  std::uint64_t value = 0;
  // Every character must be a digit before from_chars runs, so "12a" is refused rather than
  // partially parsed as 12.
  for (char c : text) {
    if (c < '0' || c > '9') return invalid("invalid digit found in string");
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The value is parsed into 64 bits and then bounded. Both "4294967296" and input that overflows
  // 64 bits get the too-large message.
  if (ec != std::errc() || end != text.data() + text.size() || value > 0xFFFFFFFFull) {
    return invalid("number too large to fit in target type");
  }
  // Examples: " 1234\n" gives 1234, "0" gives no process, and "" is an error.
  if (value == 0) return std::optional<std::uint32_t>();
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(value));
}

std::expected<std::optional<std::uint32_t>, std::string> query_main_pid(std::string_view name,
                                                                        const CommandRunner& runner) {
  // With --value, systemctl prints the bare property value, such as "1234" or "0". A run failure
  // passes its message through unchanged.
  auto ran = runner(kSystemctl, {"show", "--property=MainPID", "--value", systemd_unit_name(name)});
  if (!ran) return std::unexpected(ran.error().message);
  return parse_main_pid(commons::lossy_utf8(ran->out));
}

}  // namespace trovane::system_service
