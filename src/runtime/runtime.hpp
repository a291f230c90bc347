#pragma once

// The process's one asynchronous runtime: an io_context run by one worker thread per CPU, and a
// pool of threads for blocking work (file reads, fsync, child processes) that must never run on
// a worker.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace trovane::runtime {

namespace asio = boost::asio;

// A task that ended by an exception or was dropped before it finished.
struct TaskFailure {
  std::string text;
  std::string message() const { return text; }
};

// Threads for blocking work: started on demand up to a cap, kept until the pool stops. A job goes
// to an idle thread, else to a new one; it waits for a busy thread only once the cap is reached.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void submit(std::move_only_function<void()> job);
  // Threads waiting for a job.
  std::size_t idle_threads();
  // Runs what is queued, waits for running jobs and joins every thread.
  void stop();

 private:
  void worker();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  // Idle threads woken for a queued job that have not taken it yet: another job needs another
  // thread.
  std::size_t waking_ = 0;
  std::size_t max_threads_;
  bool stopping_ = false;
};

class Runtime {
 public:
  // Worker threads: 0 means one per available processor.
  explicit Runtime(std::size_t worker_threads = 0, std::size_t max_blocking_threads = 512);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  BlockingPool& blocking_pool() { return pool_; }
  std::size_t worker_count() const { return workers_.size(); }

  // The runtime of this process (the one most recently built and not yet destroyed).
  static Runtime& current();

  // Runs `task` on the runtime and blocks the calling thread until it completes. An exception
  // escaping the task is rethrown here.
  template <typename T>
  T block_on(asio::awaitable<T> task) {
    std::promise<T> promise;
    auto future = promise.get_future();
    asio::co_spawn(io_, std::move(task), [&promise](std::exception_ptr e, auto... value) {
      if (e) {
        promise.set_exception(e);
      } else if constexpr (sizeof...(value) == 0) {
        promise.set_value();
      } else {
        promise.set_value(std::move(value)...);
      }
    });
    return future.get();
  }

  // Stops the workers (queued tasks are dropped) and joins them and the blocking pool.
  void shutdown();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
  BlockingPool pool_;
  bool stopped_ = false;
};

// Event loops of their own, each run by one thread that counts as an async worker, for a service
// that keeps each connection's I/O on one thread from accept to close: its completions run where
// its socket's readiness is seen instead of being handed across the runtime's workers.
class IoThreads {
 public:
  explicit IoThreads(std::size_t threads);
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  // The next loop's executor, in turn.
  asio::any_io_executor next_executor();
  std::size_t size() const { return loops_.size(); }
  // Stops the loops (what is still queued on them is dropped) and joins their threads. Call it
  // (or let the destructor run) once nothing runs on them any more, never from one of them.
  void stop();

 private:
  struct Loop {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> next_{0};
};

// Runs `f` on the blocking pool and resumes the awaiting coroutine on its own executor with
// the result, or with a TaskFailure when `f` threw.
template <typename F>
auto spawn_blocking(F f) -> asio::awaitable<std::expected<std::invoke_result_t<F>, TaskFailure>> {
  using R = std::invoke_result_t<F>;
  using Result = std::expected<R, TaskFailure>;
  auto& pool = Runtime::current().blocking_pool();
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
      [&pool](auto handler, F fn) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        pool.submit([handler = std::move(handler), fn = std::move(fn), work = std::move(work)]() mutable {
          Result result = [&]() -> Result {
            try {
              if constexpr (std::is_void_v<R>) {
                fn();
                return {};
              } else {
                return fn();
              }
            } catch (const std::exception& e) {
              return std::unexpected(TaskFailure{std::string("background task failed: ") + e.what()});
            } catch (...) {
              return std::unexpected(TaskFailure{"background task failed"});
            }
          }();
          auto ex = work.get_executor();
          asio::post(ex, [h = std::move(handler), r = std::make_unique<Result>(std::move(result))]() mutable {
            std::move(h)(std::move(*r));
          });
          work.reset();
        });
      },
      asio::use_awaitable, std::move(f));
}

// A blocking read (a file, a device that must not hold a worker) run on the blocking pool: the
// read's own result, or `failed(text)` when the job did not finish (`text` is the pool's).
// `Read` returns a `std::expected`; `Failed` builds that expected's error from a string.
template <typename Read, typename Failed>
auto read_on_blocking_pool(Read read, Failed failed) -> asio::awaitable<std::invoke_result_t<Read>> {
  // Named rather than temporary: g++ 12 mishandles non-trivial temporaries in a co_await's
  // full-expression.
  auto op = spawn_blocking(std::move(read));
  auto done = co_await std::move(op);
  if (!done) co_return std::unexpected(failed(std::move(done.error().text)));
  co_return std::move(*done);
}

}  // namespace trovane::runtime
