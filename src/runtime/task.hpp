#pragma once

// Spawned tasks that can be joined with a deadline and aborted. Each task runs on its own
// strand so that an abort (a terminal cancellation of whatever the task awaits) is delivered on
// the task's own thread of control.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace trovane::runtime {

// How a task ended.
struct TaskExit {
  enum class Kind { Finished, Failed, Aborted } kind = Kind::Finished;
  std::string error;  // failed: the failure's text
};

class TaskHandle {
 public:
  TaskHandle() = default;
  bool valid() const { return state_ != nullptr; }
  bool is_finished() const;
  // The exit once finished, nothing while running.
  std::optional<TaskExit> try_exit() const;
  // Waits until the task ends.
  boost::asio::awaitable<TaskExit> join() const;
  // Waits until the task ends or the deadline passes; nothing when the deadline came first.
  boost::asio::awaitable<std::optional<TaskExit>> join_until(std::chrono::steady_clock::time_point deadline) const;
  // Requests the task to stop at its next wait; join() then waits for it to really end.
  void abort() const;

  struct State;

 private:
  friend TaskHandle spawn_task_on_strand(boost::asio::any_io_executor, std::function<boost::asio::awaitable<void>()>);
  std::shared_ptr<State> state_;
};

TaskHandle spawn_task(boost::asio::any_io_executor executor, std::function<boost::asio::awaitable<void>()> body);
// A task on `strand` itself rather than on a strand of its own: it never runs at the same moment
// as anything else on that strand (tasks that share an object that is not thread-safe, such as one
// connection's TLS stream). `strand` must be a strand, or a loop run by one thread.
TaskHandle spawn_task_on_strand(boost::asio::any_io_executor strand, std::function<boost::asio::awaitable<void>()> body);

// A new strand on the event loop of `executor`. On an io_context it is a strand of the loop's own
// executor, which boost::asio::any_io_executor holds in place: the copies that every wait, timer
// and spawned coroutine on it takes share it and allocate nothing, where a strand over the
// type-erased executor costs a heap block for each (about 75 per control session).
boost::asio::any_io_executor new_strand(const boost::asio::any_io_executor& executor);

// A service's task with the name under which shutdown reports it.
struct ServiceTaskHandle {
  std::string name;
  TaskHandle task;
};

// Suspends for the given time (cancellable).
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace trovane::runtime
