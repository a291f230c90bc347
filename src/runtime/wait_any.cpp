#include "runtime/wait_any.hpp"

#include <boost/asio/post.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace trovane::runtime {

namespace asio = boost::asio;

namespace {

// One wait in progress. The first wake-up wins and hands the completion to the waiter's executor;
// there the watches and the alarm are taken back, off every lock a wake-up may be called under.
class WaitAny : public std::enable_shared_from_this<WaitAny> {
 public:
  WaitAny(const asio::any_io_executor& executor, detail::WaitAnyDone done)
      : executor_(executor), done_(std::move(done)) {}

  void start(std::span<const WakeSource> sources, Clock& clock, Clock::SteadyTime deadline,
             asio::cancellation_slot slot) {
    std::lock_guard lock(mutex_);
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this()](asio::cancellation_type) {
        if (auto self = weak.lock()) self->wake(asio::error::operation_aborted);
      });
    }
    watches_.reserve(sources.size());
    for (const WakeSource& source : sources) {
      auto watch = source.queue->watch([&] { return source.ready(source.state); },
                                       [self = shared_from_this()] { self->wake({}); });
      if (!watch) {
        wake({});
        return;
      }
      watches_.push_back(std::move(*watch));
    }
    if (woken_.load()) return;
    alarm_ = clock.arm(deadline, executor_, [self = shared_from_this()] { self->wake({}); });
  }

 private:
  void wake(boost::system::error_code error) {
    if (woken_.exchange(true)) return;
    asio::post(executor_, [self = shared_from_this(), error] { self->finish(error); });
  }

  void finish(boost::system::error_code error) {
    {
      std::lock_guard lock(mutex_);
      watches_.clear();
      alarm_.reset();
    }
    auto done = std::move(done_);
    done(error);
  }

  asio::any_io_executor executor_;
  detail::WaitAnyDone done_;
  std::mutex mutex_;  // held while the wait is set up and while it is taken down
  std::vector<WaitQueue::Watch> watches_;
  std::unique_ptr<Clock::Alarm> alarm_;
  std::atomic<bool> woken_{false};
};

}  // namespace

void detail::start_wait_any(std::span<const WakeSource> sources, Clock& clock, Clock::SteadyTime deadline,
                            const asio::any_io_executor& executor, asio::cancellation_slot slot, WaitAnyDone done) {
  auto wait = std::make_shared<WaitAny>(executor, std::move(done));
  wait->start(sources, clock, deadline, slot);
}

}  // namespace trovane::runtime
