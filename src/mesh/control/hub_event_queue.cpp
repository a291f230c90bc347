/*
 * Owns the bounded channel from the sessions to the hub event loop, together with its backlog, and
 * decides for each offered event whether it is queued, kept, dropped or refused. The receiver sits
 * in a guarded optional, so one caller can take it. The sender stays here for offer and for the
 * copies handed out.
 */
#include "mesh/control/hub_event_queue.hpp"

#include <utility>
#include <variant>

namespace trovane::mesh::control {

HubEventQueue::HubEventQueue(std::size_t capacity) {
  auto [tx, rx] = runtime::make_channel<HubEvent>(capacity);
  tx_ = std::move(tx);
  rx_.lock()->emplace(std::move(rx));
}

std::optional<runtime::Receiver<HubEvent>> HubEventQueue::take_receiver() {
  auto slot = rx_.lock();
  std::optional<runtime::Receiver<HubEvent>> taken = std::move(*slot);
  slot->reset();
  return taken;
}

HubOffer HubEventQueue::offer(HubEvent event) {
  const bool keepable = HubEventBacklog::keeps(event.body);
  const bool disco = std::holds_alternative<hub_event::DiscoForward>(event.body);
  // This check runs first, so a node's newer event of a kind never reaches the queue ahead of the
  // one already kept.
  if (keepable && backlog_.replace_if_held(event)) return HubOffer::Kept;
  // A copy goes to the queue, so that a refused event can still be kept.
  switch (tx_.try_send(event)) {
    case runtime::TrySendResult::Sent:
      // A disco forward that gets through ends an open drop episode.
      if (disco) backlog_.note_disco_queued();
      return HubOffer::Queued;
    case runtime::TrySendResult::Closed:
      return HubOffer::Closed;
    case runtime::TrySendResult::Full:
      break;
  }
  // When the queue is full, kept kinds go to the backlog and disco forwards are counted. Any other
  // kind returns Dropped without being counted.
  if (keepable) {
    backlog_.keep(std::move(event));
    return HubOffer::Kept;
  }
  if (disco) backlog_.note_disco_dropped();
  return HubOffer::Dropped;
}

}  // namespace trovane::mesh::control
