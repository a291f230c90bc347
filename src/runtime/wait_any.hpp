#pragma once

// One wait on several things at once: queues (a channel's receiver, a token) and a deadline, with
// a watch parked on each and one clock alarm, where `a || b || c` would start a coroutine for every
// branch and keep their frames, and a parallel group, for as long as it waits. A session that waits
// for the whole of its life pays for what its waits hold in every session.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <concepts>
#include <functional>
#include <span>

#include "runtime/clock.hpp"
#include "runtime/wait_queue.hpp"

namespace trovane::runtime {

// What a wait can watch: a queue and what counts as ready on it (checked with the queue's mutex
// held). Receivers and tokens hand theirs out; the object behind `state` must outlive the wait.
struct WakeSource {
  WaitQueue* queue = nullptr;
  const void* state = nullptr;
  bool (*ready)(const void* state) = nullptr;
};

namespace detail {
using WaitAnyDone = std::move_only_function<void(boost::system::error_code)>;
void start_wait_any(std::span<const WakeSource> sources, Clock& clock, Clock::SteadyTime deadline,
                    const boost::asio::any_io_executor& executor, boost::asio::cancellation_slot slot,
                    WaitAnyDone done);
}  // namespace detail

// Completes once one of `sources` is ready when the wait begins, or its queue is notified while it
// waits, or `clock` reaches `deadline`; it does not say which. A notify need not mean ready: the
// caller looks at its sources again, as after any wake-up. Throws operation_aborted when the
// awaiting side cancels the wait.
template <std::same_as<WakeSource>... Sources>
boost::asio::awaitable<void> wait_any(Clock& clock, Clock::SteadyTime deadline, Sources... sources) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [&clock, deadline, list = std::array<WakeSource, sizeof...(Sources)>{sources...}](auto handler) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        const boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
        detail::start_wait_any(list, clock, deadline, executor, slot, std::move(handler));
      },
      boost::asio::use_awaitable);
}

}  // namespace trovane::runtime
