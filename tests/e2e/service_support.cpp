/*
 * Implements ServiceProcess, which spawns the trovane binary with posix_spawn. Standard input
 * comes from /dev/null, and standard output and error are truncated into two files in the output
 * directory. The read methods re-read those files on every call, so they see whatever the service
 * has written so far. wait_for_message and wait_exit poll with short sleeps up to a deadline. The
 * destructor kills and reaps a child whose exit was never observed through wait_exit.
 */
#include "e2e/service_support.hpp"
#include "support/file_contents.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace trovane::testing {

namespace {
}  // namespace

ServiceProcess::ServiceProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
                               const std::filesystem::path& output_dir)
    : out_path_(output_dir / "service.out"), err_path_(output_dir / "service.err") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

  // An inherited variable is dropped when any override has the same name, compared on the text
  // before '='; every override is then appended. For example, inheriting PATH=/usr/bin with the
  // override PATH=/x yields only PATH=/x.
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& over : env) {
      if (entry.substr(0, entry.find('=')) == std::string_view(over).substr(0, over.find('='))) replaced = true;
    }
    if (!replaced) envs.emplace_back(entry);
  }
  for (const auto& e : env) envs.push_back(e);
  // Pointers are taken only after envs is complete, because a later push_back could move the
  // strings and invalidate earlier data() pointers.
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string binary = trovane_binary().string();
  // argv[0] is the binary's own path, followed by the caller's arguments in order.
  std::vector<std::string> argv_copy{binary};
  argv_copy.insert(argv_copy.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The child starts with default signal handling whatever the test process blocks.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  int rc = posix_spawn(&pid_, binary.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn reports failure through its return value rather than errno, hence strerror(rc).
  if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
}

ServiceProcess::~ServiceProcess() {
  // status_ is set only by wait_exit, so a child that was never seen to exit is killed and reaped
  // here, leaving no zombie behind.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

void ServiceProcess::signal(int signo) const { ::kill(pid_, signo); }

std::string ServiceProcess::out() const { return slurp(out_path_); }
std::string ServiceProcess::err() const { return slurp(err_path_); }

std::vector<nlohmann::json> ServiceProcess::lines() const {
  std::vector<nlohmann::json> result;
  std::istringstream in(out());
  std::string line;
  while (std::getline(in, line)) {
    // getline sets eof only when the text ended without a newline, that is, on a line the service
    // has not finished writing. Such a line is skipped rather than handed to the JSON parser,
    // which throws on any other line that is not JSON.
    if (in.eof()) break;  // a line still being written
    result.push_back(nlohmann::json::parse(line));
  }
  return result;
}

bool ServiceProcess::wait_for_message(std::string_view message, std::chrono::milliseconds timeout,
                                      std::size_t occurrences) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::size_t seen = 0;
    // Each pass re-reads the whole output and counts matches from the start. So occurrences = 3
    // waits for the third such line overall, not for three new ones.
    for (const auto& m : messages(lines())) {
      if (m == message) ++seen;
    }
    if (seen >= occurrences) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<int> ServiceProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A normal exit gives its exit code; a death by signal gives 128 plus the signal number, so
      // SIGKILL (9) reads as 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

std::vector<std::string> messages(const std::vector<nlohmann::json>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.contains("fields") && l["fields"].contains("message")) out.push_back(l["fields"]["message"]);
  }
  return out;
}

}  // namespace trovane::testing
