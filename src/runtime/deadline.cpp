/*
 * Implements Deadline by arming one clock alarm that fires a PostedCancellation on the awaiting
 * executor, so slot and expiry both come from that cancellation. The detail helpers let
 * run_with_deadline check whether an executor is already a strand and make one when it is not.
 */
#include "runtime/deadline.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/task.hpp"

namespace trovane::runtime {

namespace asio = boost::asio;

Deadline::Deadline(Clock& clock, Clock::SteadyTime at, const asio::any_io_executor& executor,
                   asio::cancellation_slot outer, std::function<void()> on_expiry)
    : cancel_(outer),
      // The alarm may ring on any thread, with the clock's lock held.
      alarm_(clock.arm(at, executor, cancel_.fire_on(executor, std::move(on_expiry)))) {}

Deadline::~Deadline() = default;

asio::cancellation_slot Deadline::slot() { return cancel_.slot(); }

bool Deadline::expired() const { return cancel_.fired(); }

namespace detail {

bool runs_serially(const asio::any_io_executor& executor) {
  using Loop = asio::io_context::executor_type;
  // Only a strand over an io_context executor or over an any_io_executor is recognised; any other
  // executor counts as not serial, even a loop that one thread runs.
  return executor.target<asio::strand<Loop>>() != nullptr || executor.target<asio::strand<asio::any_io_executor>>() != nullptr;
}

asio::any_io_executor serial_executor_for(const asio::any_io_executor& executor) { return new_strand(executor); }

}  // namespace detail

}  // namespace trovane::runtime
