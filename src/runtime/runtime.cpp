#include "runtime/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>

#include "runtime/thread_role.hpp"

namespace trovane::runtime {

namespace {
std::atomic<Runtime*> g_current{nullptr};
thread_local bool t_async_worker = false;
}  // namespace

bool on_async_worker() { return t_async_worker; }

std::size_t available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int count = CPU_COUNT(&set); count > 0) return static_cast<std::size_t>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() { stop(); }

void BlockingPool::submit(std::move_only_function<void()> job) {
  std::unique_lock lock(mutex_);
  jobs_.push_back(std::move(job));
  if (stopping_) return;  // the stopping threads run it
  if (idle_ > waking_) {
    // An idle thread not yet claimed by an earlier job takes it. It is woken once the lock is
    // released: woken under it, on a busy core it would run only to wait for the lock.
    ++waking_;
    lock.unlock();
    cv_.notify_one();
  } else if (threads_.size() < max_threads_) {
    // Every thread is busy or already woken for a job: a job never waits behind another one
    // (which may block for long, or wait for this one) while the pool may grow.
    threads_.emplace_back([this] { worker(); });
  }
}

void BlockingPool::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      continue;
    }
    if (stopping_) return;
    ++idle_;
    cv_.wait(lock);
    --idle_;
    if (waking_ > 0) --waking_;
  }
}

std::size_t BlockingPool::idle_threads() {
  std::lock_guard lock(mutex_);
  return idle_;
}

void BlockingPool::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
    cv_.notify_all();
  }
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

Runtime::Runtime(std::size_t worker_threads, std::size_t max_blocking_threads)
    : work_(io_.get_executor()), pool_(max_blocking_threads) {
  if (worker_threads == 0) worker_threads = available_cpus();
  workers_.reserve(worker_threads);
  for (std::size_t i = 0; i < worker_threads; ++i) {
    workers_.emplace_back([this] {
      t_async_worker = true;
      io_.run();
    });
  }
  g_current.store(this);
}

Runtime::~Runtime() {
  shutdown();
  Runtime* self = this;
  g_current.compare_exchange_strong(self, nullptr);
}

Runtime& Runtime::current() {
  Runtime* r = g_current.load();
  if (r == nullptr) std::terminate();
  return *r;
}

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  pool_.stop();
}

IoThreads::IoThreads(std::size_t threads) {
  loops_.reserve(threads);
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
    auto loop = std::make_unique<Loop>();
    loop->thread = std::thread([io = &loop->io] {
      t_async_worker = true;
      io->run();
    });
    loops_.push_back(std::move(loop));
  }
}

IoThreads::~IoThreads() { stop(); }

asio::any_io_executor IoThreads::next_executor() {
  return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->io.get_executor();
}

void IoThreads::stop() {
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->io.stop();
  }
  for (auto& loop : loops_) {
    if (loop->thread.joinable()) loop->thread.join();
  }
}

}  // namespace trovane::runtime
