#include "runtime/deadline.hpp"

namespace trovane::runtime {

namespace asio = boost::asio;

Deadline::Deadline(Clock& clock, Clock::SteadyTime at, const asio::any_io_executor& executor,
                   asio::cancellation_slot outer)
    : cancel_(outer),
      // The alarm may ring on any thread, with the clock's lock held.
      alarm_(clock.arm(at, executor, cancel_.fire_on(executor))) {}

Deadline::~Deadline() = default;

asio::cancellation_slot Deadline::slot() { return cancel_.slot(); }

bool Deadline::expired() const { return cancel_.fired(); }

}  // namespace trovane::runtime
