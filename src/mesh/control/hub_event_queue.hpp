#pragma once

// The queue from the sessions to the hub event loop: bounded, with the backlog beside it that keeps
// what a node relies on while the queue is full (hub_events.hpp). Sessions offer their reports
// without waiting; a session's end, which the loop must hear, waits for room through a sender of
// its own.

#include <cstddef>
#include <optional>

#include "mesh/control/hub_events.hpp"
#include "mesh/control/records.hpp"
#include "runtime/channel.hpp"
#include "runtime/guarded.hpp"

namespace trovane::mesh::control {

class HubEventQueue {
 public:
  explicit HubEventQueue(std::size_t capacity);

  // Hands an event to the hub event loop without waiting: queued, kept in the backlog (queue full),
  // dropped (a disco forward with the queue full) or refused because the loop is gone.
  HubOffer offer(HubEvent event);

  // A sender of its own, for a caller that waits for room.
  runtime::Sender<HubEvent> sender() const { return tx_; }

  // The receiving end, for the one event loop: present until it is taken once.
  std::optional<runtime::Receiver<HubEvent>> take_receiver();

  // What sessions reported while the queue was full.
  HubEventBacklog& backlog() { return backlog_; }

 private:
  runtime::Sender<HubEvent> tx_;
  runtime::Guarded<std::optional<runtime::Receiver<HubEvent>>> rx_;
  HubEventBacklog backlog_;
};

}  // namespace trovane::mesh::control
