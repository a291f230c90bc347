#pragma once

// Host programs run as child processes: standard output captured whole (standard error too, when
// asked), standard input on /dev/null. The asynchronous wait holds no thread: the output pipe and a
// process file descriptor are watched by the reactor, so a child that hangs costs nothing but
// its own process, and a wait that is cancelled kills and reaps the child on the way out.

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

namespace trovane::runtime {

struct ChildOutput {
  int wait_status = 0;  // as waitpid reports it
  std::string out;      // standard output, bytes as written
  std::string err;      // standard error, when captured
  bool success() const;
};

struct ChildOptions {
  bool capture_stderr = false;  // else standard error goes to /dev/null
  bool c_locale = false;        // LC_ALL=C replaces the inherited LC_ALL
};

// "exit status: N" for a normal exit, "signal: N (NAME)" for a child ended by a signal.
std::string describe_wait_status(int wait_status);

class ChildProcess {
 public:
  // Starts `program` (looked up in PATH when it has no slash) with `args`. The service signals
  // blocked in this process are unblocked in the child and SIGPIPE gets its default action back.
  static std::expected<ChildProcess, std::error_code> spawn(const std::string& program,
                                                            const std::vector<std::string>& args,
                                                            const ChildOptions& options = {});

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess();  // a child still running is killed and reaped

  pid_t pid() const { return pid_; }

  // Reads standard output to its end and waits for the exit, blocking the calling thread
  // (one-shot commands, or the blocking pool).
  std::expected<ChildOutput, std::error_code> wait_blocking();

  // The same without blocking a thread. Cancelling the awaiting coroutine (the losing side of
  // `||`, a task abort) ends the wait with operation_aborted, and the child is killed.
  boost::asio::awaitable<std::expected<ChildOutput, std::error_code>> wait(boost::asio::any_io_executor executor);

 private:
  ChildProcess(pid_t pid, int pidfd, int out_fd, int err_fd)
      : pid_(pid), pidfd_(pidfd), out_fd_(out_fd), err_fd_(err_fd) {}
  std::expected<int, std::error_code> reap(bool block);
  void kill_and_reap();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
};

}  // namespace trovane::runtime
