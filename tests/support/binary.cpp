/*
 * Runs the built trovane executable as a child process for tests, and manages throwaway
 * directories. run_trovane connects the child's stdin, stdout and stderr to pipes and builds its
 * environment through build_env. It spawns the child with posix_spawn, writes stdin_text, then
 * drains both outputs with poll until each reaches end of file before reaping the child. TempDir
 * makes a unique directory and removes it recursively when destroyed.
 */
#include "support/binary.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace trovane::testing {

std::filesystem::path trovane_binary() { return TROVANE_BINARY_PATH; }
std::filesystem::path fake_systemctl_binary() { return TROVANE_FAKE_SYSTEMCTL_PATH; }
std::filesystem::path source_dir() { return TROVANE_SOURCE_DIR; }

namespace {

// Inherited entries come first, minus any whose name is in unset_env or is set again in
// options.env; options.env follows. With PATH=/bin and HOME=/h inherited, unset_env {PATH} and env
// {HOME=/t}, the result is just HOME=/t.
std::vector<std::string> build_env(const RunOptions& options) {
  std::vector<std::string> env;
  auto overridden = [&](std::string_view entry) {
    auto name = entry.substr(0, entry.find('='));
    for (const auto& u : options.unset_env) {
      if (u == name) return true;
    }
    for (const auto& e : options.env) {
      if (std::string_view(e).substr(0, e.find('=')) == name) return true;
    }
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e) {
    if (!overridden(*e)) env.emplace_back(*e);
  }
  for (const auto& e : options.env) env.push_back(e);
  return env;
}

}  // namespace

RunResult run_trovane(const std::vector<std::string>& args, const RunOptions& options) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  // O_CLOEXEC keeps the parent's pipe descriptors out of the child; the adddup2 actions still give
  // the child its copies on 0, 1 and 2, since dup2 clears that flag on the new descriptor.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 || pipe2(in_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  std::string binary = trovane_binary().string();
  std::vector<char*> argv{binary.data()};
  std::vector<std::string> args_copy = args;
  for (auto& a : args_copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = build_env(options);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The output pipes only report end of file once no write end is open, so the parent drops the
  // child's ends here, before the read loop.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
  if (!options.stdin_text.empty()) {
    (void)!write(in_pipe[1], options.stdin_text.data(), options.stdin_text.size());
  }
  close(in_pipe[1]);

  RunResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_count = 2;
  char buf[65536];
  // Both pipes are read together, so a child filling one pipe is not blocked while the other is
  // drained; a read of 0 or an error retires that pipe.
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by signal 9 reports 137.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "trovane-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace trovane::testing
