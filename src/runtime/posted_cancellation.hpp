#pragma once

// The cancelling side shared by Deadline and ShutdownCancellation: a cancellation signal that an
// event on any thread (a clock alarm, a token's watch) fires by posting a terminal cancellation to
// the awaiting coroutine's executor, where the operation bound to `slot()` lives; and the awaiting
// coroutine's own cancellation (`outer`), passed on to that operation as an awaitable operator
// would. Nothing is emitted once this is dropped.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <functional>
#include <memory>

namespace trovane::runtime {

class PostedCancellation {
 public:
  explicit PostedCancellation(boost::asio::cancellation_slot outer = {});
  ~PostedCancellation();
  PostedCancellation(const PostedCancellation&) = delete;
  PostedCancellation& operator=(const PostedCancellation&) = delete;

  // What the event calls, on any thread: the cancellation is emitted on `executor`, after `first`
  // when one is given.
  std::function<void()> fire_on(const boost::asio::any_io_executor& executor, std::function<void()> first = {}) const;
  // Hooks `outer` (again: an operation awaited in between takes it over).
  void hook_outer();
  // The slot to bind the operation to.
  boost::asio::cancellation_slot slot() { return state_->signal.slot(); }
  // The event fired and its cancellation was emitted.
  bool fired() const { return state_->fired; }

 private:
  struct State {
    boost::asio::cancellation_signal signal;
    bool dropped = false;
    bool fired = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  boost::asio::cancellation_slot outer_;
};

}  // namespace trovane::runtime
