#pragma once

// How sessions hand their reports to the hub event loop without ever waiting and without losing
// what a node relies on. Events go into the hub's bounded event queue; when it is full, the newest
// heartbeat, path summary, route advertisement and endpoint report of each node are kept aside in
// the backlog (a newer one replaces the older of its kind) and the loop applies them once it has
// emptied the queue. Only disco forwards are dropped, counted, with one warning per episode.
//
// Order per node and kind is kept: while the backlog holds an event of a kind for a node, the
// node's next events of that kind replace it there instead of overtaking it through the queue.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "mesh/control/records.hpp"
#include "runtime/guarded.hpp"
#include "runtime/notifier.hpp"

namespace trovane::mesh::control {

class HubEventBacklog {
 public:
  // Stores the event, replacing the node's older event of its kind. Only kinds that are kept.
  void keep(HubEvent event);
  // Replaces the node's event of the same kind when one is held (the event is moved out); false
  // otherwise (the event is untouched).
  bool replace_if_held(HubEvent& event);
  // The kept events of `node`, in the fixed kind order, taken out.
  std::vector<HubEvent> take_node(const NodeId& node);
  // The kept events of some node, taken out; empty when nothing is kept.
  std::vector<HubEvent> take_any();
  bool empty();

  // Woken whenever an event is kept.
  runtime::Notifier& kept_signal() { return kept_signal_; }

  std::uint64_t disco_dropped_total() const { return disco_dropped_total_.load(); }
  // Counts a dropped disco forward; the first of an episode logs a warning, the rest debug.
  void note_disco_dropped();
  // A disco forward got through: an episode of drops ends with one info event.
  void note_disco_queued();

  // Whether events of this kind are kept when the queue is full.
  static bool keeps(const HubEventBody& body);

 private:
  static constexpr std::size_t kKinds = 4;
  using Slots = std::array<std::optional<HubEvent>, kKinds>;
  static std::size_t slot_of(const HubEventBody& body);

  runtime::Guarded<std::unordered_map<NodeId, Slots>> kept_;
  runtime::Notifier kept_signal_;
  std::atomic<std::uint64_t> disco_dropped_total_{0};
  std::atomic<std::uint64_t> disco_episode_start_{0};
  std::atomic<bool> disco_dropping_{false};
};

enum class HubOffer : std::uint8_t { Queued, Kept, Dropped, Closed };


}  // namespace trovane::mesh::control
