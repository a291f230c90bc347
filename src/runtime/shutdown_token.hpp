#pragma once

// A tree of cancellation tokens: cancelling a token cancels every token below it, at once and
// for good. Long-lived tasks watch a token and end when it fires.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "runtime/wait_any.hpp"

namespace trovane::runtime {

class ShutdownToken {
 public:
  ShutdownToken();  // a new root

  // A token that is cancelled with this one (and may be cancelled alone).
  ShutdownToken child() const;
  void cancel() const;
  bool is_cancelled() const;
  // Completes once the token is cancelled. Cancelling the wait itself (for instance as the
  // losing side of `||`) ends it early.
  boost::asio::awaitable<void> cancelled() const;
  // For waits on several things at once (`wait_any`): ready once cancelled.
  WakeSource wake_source() const;

 private:
  struct State;
  explicit ShutdownToken(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace trovane::runtime
