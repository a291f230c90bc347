/*
 * Each task body runs as a coroutine on a strand, and the completion handler of co_spawn is the
 * one place its outcome is recorded. That handler classifies the exception into a TaskExit, stores
 * it under the WaitQueue mutex and wakes every joiner. abort marks the request under the same
 * mutex and posts an emit of the cancellation signal to the strand. The completion handler reads
 * that mark to tell an abort from an ordinary operation_aborted failure.
 */
#include "runtime/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/wait_queue.hpp"

namespace trovane::runtime {

using namespace boost::asio::experimental::awaitable_operators;

struct TaskHandle::State {
  explicit State(asio::any_io_executor s) : strand(std::move(s)) {}
  asio::any_io_executor strand;
  asio::cancellation_signal signal;  // touched only on the strand
  WaitQueue wq;
  std::optional<TaskExit> exit;
  bool abort_requested = false;
};

asio::any_io_executor new_strand(const asio::any_io_executor& executor) {
  using LoopExecutor = asio::io_context::executor_type;
  if (const auto* loop = executor.target<LoopExecutor>()) return asio::make_strand(*loop);
  // Another strand on the loop: the new one goes beside it, on the loop itself.
  if (const auto* strand = executor.target<asio::strand<LoopExecutor>>()) {
    return asio::make_strand(strand->get_inner_executor());
  }
  return asio::make_strand(executor);
}

TaskHandle spawn_task(asio::any_io_executor executor, std::function<asio::awaitable<void>()> body) {
  return spawn_task_on_strand(new_strand(executor), std::move(body));
}

TaskHandle spawn_task_on_strand(asio::any_io_executor strand, std::function<asio::awaitable<void>()> body) {
  auto state = std::make_shared<TaskHandle::State>(std::move(strand));
  TaskHandle handle;
  handle.state_ = state;
  // The body itself is what co_spawn keeps and calls: a coroutine around it would keep a frame of its
  // own for as long as the task runs.
  asio::co_spawn(state->strand, std::move(body),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e) {
                   TaskExit exit;
                   bool aborted;
                   {
                     std::lock_guard lock(state->wq.mutex());
                     // The flag is read before classifying: only an operation_aborted after an
                     // abort request counts as Aborted, and the same error without a request stays
                     // Failed.
                     aborted = state->abort_requested;
                   }
                   if (e) {
                     exit.kind = TaskExit::Kind::Failed;
                     try {
                       std::rethrow_exception(e);
                     } catch (const boost::system::system_error& se) {
                       if (aborted && se.code() == asio::error::operation_aborted) {
                         exit.kind = TaskExit::Kind::Aborted;
                       }
                       exit.error = se.what();
                     } catch (const std::exception& ex) {
                       exit.error = ex.what();
                     } catch (...) {
                       exit.error = "unknown failure";
                     }
                     if (exit.kind == TaskExit::Kind::Aborted) exit.error = "task was cancelled";
                   } else if (aborted) {
                     // A task that returned normally after an abort request still ended normally.
                   }
                   std::lock_guard lock(state->wq.mutex());
                   // The exit is set once, at completion, under the mutex that try_exit, join and
                   // abort also take to read it.
                   state->exit = std::move(exit);
                   state->wq.notify_all_locked();
                 }));
  return handle;
}

bool TaskHandle::is_finished() const { return try_exit().has_value(); }

std::optional<TaskExit> TaskHandle::try_exit() const {
  std::lock_guard lock(state_->wq.mutex());
  return state_->exit;
}

asio::awaitable<TaskExit> TaskHandle::join() const {
  auto state = state_;
  // Cancelling the join ends the wait with false, turned into operation_aborted; the task itself
  // keeps running.
  if (!co_await state->wq.wait_until([&] { return state->exit.has_value(); })) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  std::lock_guard lock(state->wq.mutex());
  co_return *state->exit;
}

asio::awaitable<std::optional<TaskExit>> TaskHandle::join_until(std::chrono::steady_clock::time_point deadline) const {
  // A task that has already finished answers at once, without starting a timer.
  if (auto e = try_exit()) co_return e;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto r = co_await (join() || timer.async_wait(asio::use_awaitable));
  // Index 1 means the timer won, but the task may have finished meanwhile, so try_exit is read
  // again rather than returning empty.
  if (r.index() == 0) co_return std::get<0>(r);
  co_return try_exit();
}

void TaskHandle::abort() const {
  auto state = state_;
  {
    std::lock_guard lock(state->wq.mutex());
    // Aborting a finished task does nothing. Otherwise the flag is set before the emit is posted,
    // so the completion handler sees it when the cancellation ends the body.
    if (state->exit) return;
    state->abort_requested = true;
  }
  // The emit is posted because the signal may be touched only on the strand;
  // cancellation_type::all lets any cancellable operation react.
  asio::post(state->strand, [state] { state->signal.emit(asio::cancellation_type::all); });
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace trovane::runtime
