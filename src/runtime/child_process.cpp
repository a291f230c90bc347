/*
 * Starts a program with posix_spawnp and collects its output and wait status. Standard input comes
 * from /dev/null, and standard output (and, when asked, standard error) goes to close-on-exec
 * pipes. spawn hands the pipes' read ends and a pidfd to a move-only ChildProcess. wait_blocking
 * polls the pipes on the calling thread, while wait awaits them on an Asio executor; both drain
 * the output before they reap the child. The wait error paths and the destructor go through
 * kill_and_reap, which signals only a child not yet reaped.
 */
#include "runtime/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "runtime/signals.hpp"

extern char** environ;

namespace trovane::runtime {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

void close_fd(int& fd) {
  // Resetting to -1 makes a second call a no-op, so the destructor cannot close a descriptor
  // number that a wait already closed and the process has since reused.
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The inherited environment with LC_ALL replaced by C.
std::vector<std::string> c_locale_environment() {
  std::vector<std::string> env;
  // Every entry except LC_ALL is copied, so the child sees exactly one LC_ALL. For example,
  // {"LANG=x", "LC_ALL=y"} becomes {"LANG=x", "LC_ALL=C"}.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (::strncmp(*e, "LC_ALL=", 7) != 0) env.emplace_back(*e);
  }
  env.emplace_back("LC_ALL=C");
  return env;
}

asio::awaitable<std::error_code> read_to_end(asio::any_io_executor executor, int fd, std::string& sink) {
  // The stream takes ownership of fd and closes it when this coroutine ends, however it ends.
  asio::posix::stream_descriptor stream(executor, fd);
  char chunk[4096];
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    // The bytes are appended before the error is checked; at eof n is 0, so nothing extra is
    // added.
    sink.append(chunk, n);
    if (ec == asio::error::eof) co_return std::error_code();
    // The error is rebuilt in system_category so that its errno value can be compared with
    // asio::error::operation_aborted in wait.
    if (ec) co_return std::error_code(ec.value(), std::system_category());
  }
}

}  // namespace

bool ChildOutput::success() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

std::string describe_wait_status(int wait_status) {
  if (WIFEXITED(wait_status)) return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    int sig = WTERMSIG(wait_status);
    const char* abbrev = ::sigabbrev_np(sig);
    // sigabbrev_np gives null for a number it has no name for, and then only the number is shown.
    // For example, status for SIGKILL reads "signal: 9 (SIGKILL)".
    return abbrev ? fmt::format("signal: {} (SIG{})", sig, abbrev) : fmt::format("signal: {}", sig);
  }
  return fmt::format("wait status: {}", wait_status);
}

std::expected<ChildProcess, std::error_code> ChildProcess::spawn(const std::string& program,
                                                                 const std::vector<std::string>& args,
                                                                 const ChildOptions& options) {
  int out[2];
  // The pipes are close-on-exec so that no other exec'd program inherits them. The dup2 actions
  // give the child descriptors 1 and 2 without that flag, so only those survive its exec.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(last_error());
  // When standard error is not captured, both ends stay -1, so the close_fd calls below do nothing
  // and err_fd_ starts as -1.
  int err[2] = {-1, -1};
  if (options.capture_stderr && ::pipe2(err, O_CLOEXEC) != 0) {
    auto ec = last_error();
    ::close(out[0]);
    ::close(out[1]);
    return std::unexpected(ec);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (options.capture_stderr) {
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t mask = signals::child_signal_mask();
  sigset_t defaults;
  sigemptyset(&defaults);
  // The child gets the default SIGPIPE action instead of an inherited ignored one. Both this and
  // the mask take effect only because of the flags set at 105.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  // posix_spawn takes char* const[] but does not write through it; these strings outlive the call.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // env_text owns the strings that envp points into, so it must outlive the posix_spawnp call.
  std::vector<std::string> env_text;
  std::vector<char*> envp;
  if (options.c_locale) {
    env_text = c_locale_environment();
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  // posix_spawnp returns an error number rather than setting errno, which is why rc is wrapped
  // directly below.
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(),
                          options.c_locale ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  // The parent drops its write ends at once; otherwise reads would never see end-of-file, because
  // a writer would stay open.
  close_fd(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    close_fd(err[0]);
    return std::unexpected(std::error_code(rc, std::system_category()));
  }
  // The pidfd becomes readable when the child exits. wait watches it, and kill_and_reap polls it.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    auto ec = last_error();
    ::kill(pid, SIGKILL);
    int status;
    ::waitpid(pid, &status, 0);
    ::close(out[0]);
    close_fd(err[0]);
    return std::unexpected(ec);
  }
  return ChildProcess(pid, pidfd, out[0], err[0]);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)),
      reaped_(std::exchange(other.reaped_, true)) {}

ChildProcess::~ChildProcess() {
  close_fd(out_fd_);
  close_fd(err_fd_);
  kill_and_reap();
  // pidfd_ is closed last because kill_and_reap polls it.
  close_fd(pidfd_);
}

std::expected<int, std::error_code> ChildProcess::reap(bool block) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return status;
    }
    // With WNOHANG, 0 means the child is still running, and that is reported as try-again. EINTR
    // loops.
    if (r == 0) return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

void ChildProcess::kill_and_reap() {
  if (pid_ <= 0 || reaped_) return;
  // Unreaped, the pid cannot have been reused, so the signal reaches our own child.
  ::kill(pid_, SIGKILL);
  // A killed child exits at once unless it sits in an uninterruptible sleep; wait a bounded
  // moment for it rather than block a worker thread on a stuck process.
  pollfd p{pidfd_, POLLIN, 0};
  for (int i = 0; i < 10 && !reaped_; ++i) {
    // At most 10 rounds of a 10 ms poll, about 100 ms in all. After that the child is left
    // unreaped rather than blocking the thread.
    if (reap(false)) return;
    ::poll(&p, 1, 10);
  }
}

std::expected<ChildOutput, std::error_code> ChildProcess::wait_blocking() {
  ChildOutput result;
  // Both pipes are drained together: a child that fills one while we read the other never stalls.
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  char chunk[4096];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      auto ec = last_error();
      kill_and_reap();
      return std::unexpected(ec);
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      ssize_t n = ::read(fds[k].fd, chunk, sizeof chunk);
      if (n > 0) {
        sinks[k]->append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0) {
        // End-of-file only stops the watching here; the descriptor itself stays open until
        // close_fd below.
        fds[k].fd = -1;
      } else if (errno != EINTR) {
        auto ec = last_error();
        kill_and_reap();
        return std::unexpected(ec);
      }
    }
  }
  close_fd(out_fd_);
  close_fd(err_fd_);
  // A blocking waitpid: a child that closed its outputs but keeps running holds the thread here
  // until it exits.
  auto status = reap(true);
  if (!status) return std::unexpected(status.error());
  result.wait_status = *status;
  return result;
}

asio::awaitable<std::expected<ChildOutput, std::error_code>> ChildProcess::wait(asio::any_io_executor executor) {
  ChildOutput result;
  {
    std::error_code ec;
    if (err_fd_ >= 0) {
      // && runs both reads concurrently. std::exchange hands each descriptor to a stream that
      // closes it, and leaves the member -1 so it is not closed twice.
      auto [out_ec, err_ec] = co_await (read_to_end(executor, std::exchange(out_fd_, -1), result.out) &&
                                        read_to_end(executor, std::exchange(err_fd_, -1), result.err));
      // When both reads fail, the standard output error is the one reported.
      ec = out_ec ? out_ec : err_ec;
    } else {
      ec = co_await read_to_end(executor, std::exchange(out_fd_, -1), result.out);
    }
    if (ec) {
      // The child is killed before the cancellation is passed on, so nothing outlives an aborted
      // wait.
      kill_and_reap();
      // A cancelled wait ends the awaiting coroutine, as every cancelled operation does.
      if (ec.value() == asio::error::operation_aborted) throw boost::system::system_error(asio::error::operation_aborted);
      co_return std::unexpected(ec);
    }
  }
  // The output can end before the process does (a child that closes its standard output).
  if (auto status = reap(false)) {
    result.wait_status = *status;
    co_return result;
  }
  // The pidfd is duplicated because the stream takes ownership and would close pidfd_, which
  // kill_and_reap and the destructor still need.
  int watch = ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0);
  if (watch < 0) co_return std::unexpected(last_error());
  asio::posix::stream_descriptor exited(executor, watch);
  auto [ec] = co_await exited.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    kill_and_reap();
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    co_return std::unexpected(std::error_code(ec.value(), std::system_category()));
  }
  // The pidfd has reported the exit, so this wait returns without blocking.
  auto status = reap(true);
  if (!status) co_return std::unexpected(status.error());
  result.wait_status = *status;
  co_return result;
}

}  // namespace trovane::runtime
