#include "system_service/command_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "commons/os_error.hpp"
#include "commons/storage/path_text.hpp"
#include "commons/text.hpp"
#include "commons/unicode.hpp"
#include "system_service/systemd_unit.hpp"

extern char** environ;

namespace trovane::system_service {

namespace {

constexpr std::size_t k_detail_max_chars = 1024;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The inherited environment with LC_ALL replaced by C.
std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, "LC_ALL=", 7) != 0) env.emplace_back(*e);
  }
  env.emplace_back("LC_ALL=C");
  return env;
}

}  // namespace

std::string command_failure_text(std::string_view program, std::optional<int> exit_code, std::string_view out,
                                 std::string_view err) {
  std::string text = commons::storage::lossy_utf8(err.empty() ? out : err);
  std::string condensed = commons::truncate_chars(commons::unicode_trim(text), k_detail_max_chars);
  std::string status = exit_code ? std::to_string(*exit_code) : std::string("signal");
  if (condensed.empty()) return fmt::format("{} exited with status {}", program, status);
  return fmt::format("{} exited with status {}: {}", program, status, condensed);
}

std::expected<CommandOutput, CommandFailure> run_service_command(std::string_view program,
                                                                 const std::vector<std::string>& args) {
  const std::string path(program);
  auto cannot_start = [&](int err) {
    return std::unexpected(CommandFailure{fmt::format("failed to execute {}: {}", program, commons::os_error_text(err))});
  };
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return cannot_start(errno);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int err = errno;
    close_fd(out_pipe[0]);
    close_fd(out_pipe[1]);
    return cannot_start(err);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  std::vector<std::string> argv_text{path};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment();
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (spawned != 0) {
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    return cannot_start(spawned);
  }

  CommandOutput output;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&output.out, &output.err};
  int open_count = 2;
  char buf[8192];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[k]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[k].fd);
        fds[k].fd = -1;
        --open_count;
      }
    }
  }
  close_fd(out_pipe[0]);
  close_fd(err_pipe[0]);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return cannot_start(errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return output;
  std::optional<int> code;
  if (WIFEXITED(status)) code = WEXITSTATUS(status);
  return std::unexpected(CommandFailure{command_failure_text(program, code, output.out, output.err), code.has_value(),
                                        code.value_or(0)});
}

CommandRunner system_command_runner() { return run_service_command; }

std::expected<void, SystemServiceError> run_service_commands(const std::vector<ServiceCommand>& commands,
                                                             const CommandRunner& runner) {
  for (const auto& command : commands) {
    auto ran = runner(command.program, command.args);
    if (!ran) return std::unexpected(SystemServiceError::command_failed(command.action, ran.error().message));
  }
  return {};
}

ServiceCommand systemd_reload_command() {
  return {std::string(k_systemctl), {"daemon-reload"}, "reload systemd definitions"};
}

ServiceCommand systemd_stop_command(std::string_view name) {
  return {std::string(k_systemctl), {"stop", systemd_unit_name(name)}, "stop Trovane daemon; the service may now be stopped"};
}

ServiceCommand systemd_start_command(std::string_view name) {
  return {std::string(k_systemctl),
          {"start", systemd_unit_name(name)},
          "start Trovane daemon; the service may now be stopped"};
}

ServiceCommand systemd_enable_command(std::string_view name) {
  return {std::string(k_systemctl), {"enable", systemd_unit_name(name)}, "enable Trovane automatic startup"};
}

ServiceCommand systemd_disable_command(std::string_view name) {
  return {std::string(k_systemctl), {"disable", systemd_unit_name(name)}, "disable Trovane automatic startup"};
}

std::expected<std::optional<std::uint32_t>, std::string> parse_main_pid(std::string_view output) {
  std::string_view text = commons::unicode_trim(output);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  auto invalid = [&](std::string_view reason) {
    return std::unexpected(fmt::format("invalid MainPID {}: {}", commons::debug_quote(output), reason));
  };
  if (text.empty()) return invalid("cannot parse integer from empty string");
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return invalid("invalid digit found in string");
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 0xFFFFFFFFull) {
    return invalid("number too large to fit in target type");
  }
  if (value == 0) return std::optional<std::uint32_t>();
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(value));
}

std::expected<std::optional<std::uint32_t>, std::string> query_main_pid(std::string_view name,
                                                                        const CommandRunner& runner) {
  auto ran = runner(k_systemctl, {"show", "--property=MainPID", "--value", systemd_unit_name(name)});
  if (!ran) return std::unexpected(ran.error().message);
  return parse_main_pid(commons::storage::lossy_utf8(ran->out));
}

}  // namespace trovane::system_service
