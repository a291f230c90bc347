/*
 * Tests ChildProcess by spawning shell commands and checking their captured output and wait
 * status. Output is collected both with wait_blocking and by awaiting wait on an io_context.
 * describe_wait_status is checked for a normal exit and for death by a signal, and a cancelled
 * wait is shown to kill and reap the child.
 */
#include "runtime/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

namespace trovane::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// 200 KiB on each stream, more than a pipe holds: a reader that drained one stream before the
// other would stall the child.
const std::string kBothStreams =
    "head -c 204800 /dev/zero | tr '\\0' o; head -c 204800 /dev/zero | tr '\\0' e >&2; echo \"$LC_ALL\" >&2; exit 3";

void expect_both_streams(const ChildOutput& output) {
  EXPECT_EQ(output.out, std::string(204800, 'o'));
  std::string err(204800, 'e');
  // The script's last line echoes $LC_ALL to stderr. With c_locale set it is "C", which is
  // appended after the 204800 'e' bytes.
  err += "C\n";
  EXPECT_EQ(output.err, err);
  EXPECT_FALSE(output.success());
  EXPECT_EQ(describe_wait_status(output.wait_status), "exit status: 3");
}

TEST(ChildProcess, CapturesBothStreamsInTheCLocaleBlockingAndAsync) {
  const ChildOptions options{.capture_stderr = true, .c_locale = true};
  auto blocking = ChildProcess::spawn("sh", {"-c", kBothStreams}, options);
  ASSERT_TRUE(blocking.has_value());
  auto waited = blocking->wait_blocking();
  ASSERT_TRUE(waited.has_value()) << waited.error().message();
  expect_both_streams(*waited);

  asio::io_context io;
  auto async_child = ChildProcess::spawn("sh", {"-c", kBothStreams}, options);
  ASSERT_TRUE(async_child.has_value());
  // io.run() returns once the wait coroutine finishes. future.get() then returns its result, or
  // rethrows what it threw.
  auto future = asio::co_spawn(io, async_child->wait(io.get_executor()), asio::use_future);
  io.run();
  auto awaited = future.get();
  ASSERT_TRUE(awaited.has_value()) << awaited.error().message();
  expect_both_streams(*awaited);
}

TEST(ChildProcess, StandardErrorIsDiscardedUnlessAskedForAndExitsAreDescribed) {
  // `kill -9 $$` makes the shell kill itself, so the status describes SIGKILL rather than an exit
  // code.
  auto child = ChildProcess::spawn("sh", {"-c", "echo out; echo err >&2; kill -9 $$"});
  ASSERT_TRUE(child.has_value());
  auto waited = child->wait_blocking();
  ASSERT_TRUE(waited.has_value());
  EXPECT_EQ(waited->out, "out\n");
  EXPECT_EQ(waited->err, "");
  EXPECT_EQ(describe_wait_status(waited->wait_status), "signal: 9 (SIGKILL)");

  // A program that cannot be found makes spawn itself return ENOENT.
  auto missing = ChildProcess::spawn("/nonexistent/program", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().value(), ENOENT);
}

TEST(ChildProcess, ACancelledWaitKillsAndReapsTheChild) {
  asio::io_context io;
  auto child = ChildProcess::spawn("sleep", {"30"}, {.capture_stderr = true});
  ASSERT_TRUE(child.has_value());
  const pid_t pid = child->pid();
  auto race = [&]() -> asio::awaitable<bool> {
    asio::steady_timer timer(io, 50ms);
    // The `||` operator cancels whichever operation loses. The 50ms timer wins against `sleep 30`,
    // which cancels the child's wait.
    auto r = co_await (child->wait(io.get_executor()) || timer.async_wait(asio::use_awaitable));
    co_return r.index() == 1;
  };
  auto future = asio::co_spawn(io, race(), asio::use_future);
  io.run();
  EXPECT_TRUE(future.get()) << "the timer ends the race";
  // kill(pid, 0) still succeeds for a zombie, so ESRCH shows that the child was reaped as well as
  // killed.
  EXPECT_EQ(::kill(pid, 0), -1) << "the child is gone and reaped";
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace trovane::runtime
