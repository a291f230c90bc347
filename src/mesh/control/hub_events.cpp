/*
 * Implements the backlog beside the hub event queue. A guarded map gives each node one slot per
 * kept kind. A notifier is raised whenever a slot is filled or replaced, and atomic counters track
 * disco-forward drop episodes. The queue fills and replaces slots, and the event loop empties them
 * one node at a time, either for a closing node or for whichever node the map yields first.
 */
#include "mesh/control/hub_events.hpp"

#include "mesh/control/log_targets.hpp"
#include "runtime/log/log.hpp"

namespace trovane::mesh::control {

namespace log = runtime::log;

namespace {

constexpr std::string_view kTarget = kHubTarget;

}  // namespace

// Session closes and disco forwards are never kept.
bool HubEventBacklog::keeps(const HubEventBody& body) {
  return std::holds_alternative<hub_event::Heartbeat>(body) || std::holds_alternative<hub_event::PathSummary>(body) ||
         std::holds_alternative<hub_event::RouteAdvertise>(body) ||
         std::holds_alternative<hub_event::ReportDirectEndpoints>(body);
}

// These slot numbers fix the order take_node returns. Any other kind maps to 3, so callers must
// pass only kinds that keeps accepts.
std::size_t HubEventBacklog::slot_of(const HubEventBody& body) {
  if (std::holds_alternative<hub_event::Heartbeat>(body)) return 0;
  if (std::holds_alternative<hub_event::PathSummary>(body)) return 1;
  if (std::holds_alternative<hub_event::RouteAdvertise>(body)) return 2;
  return 3;
}

void HubEventBacklog::keep(HubEvent event) {
  {
    auto kept = kept_.lock();
    const std::size_t slot = slot_of(event.body);
    (*kept)[event.node_id][slot] = std::move(event);
  }
  // The notify happens after the lock's scope has ended.
  kept_signal_.notify_one();
}

bool HubEventBacklog::replace_if_held(HubEvent& event) {
  {
    auto kept = kept_.lock();
    const auto it = kept->find(event.node_id);
    if (it == kept->end()) return false;
    auto& slot = it->second[slot_of(event.body)];
    // If this slot is empty the result is false even when the node holds other kinds, and the
    // caller then sends the event to the queue.
    if (!slot) return false;
    slot = std::move(event);
  }
  kept_signal_.notify_one();
  return true;
}

namespace {

std::vector<HubEvent> take_slots(std::array<std::optional<HubEvent>, 4>& slots) {
  std::vector<HubEvent> out;
  for (auto& slot : slots) {
    if (slot) out.push_back(std::move(*slot));
  }
  return out;
}

}  // namespace

std::vector<HubEvent> HubEventBacklog::take_node(const NodeId& node) {
  auto kept = kept_.lock();
  const auto it = kept->find(node);
  if (it == kept->end()) return {};
  auto out = take_slots(it->second);
  // The node's whole entry is erased, so the map never holds a node with every slot empty.
  kept->erase(it);
  return out;
}

// Which node comes first follows unordered_map iteration, not arrival order.
std::vector<HubEvent> HubEventBacklog::take_any() {
  auto kept = kept_.lock();
  if (kept->empty()) return {};
  auto it = kept->begin();
  auto out = take_slots(it->second);
  kept->erase(it);
  return out;
}

bool HubEventBacklog::empty() { return kept_.lock()->empty(); }

void HubEventBacklog::note_disco_dropped() {
  // total includes this drop. After 4 earlier drops it is 5, and the episode start records 4.
  const std::uint64_t total = disco_dropped_total_.fetch_add(1) + 1;
  // exchange returns the previous flag, so only the drop that opens an episode logs the warning.
  if (!disco_dropping_.exchange(true)) {
    disco_episode_start_.store(total - 1);
    log::warn(kTarget, "hub event queue full; dropping disco forwards until it drains",
              {{"event_kind", "mesh_control_hub_queue_full"},
               {"owner", "control_session_driver"},
               {"operation", "forward_disco"},
               {"failure_class", "queue_full"},
               {"dropped_total", total}});
    return;
  }
  log::debug(kTarget, "hub event queue still full; disco forward dropped", {{"dropped_total", total}});
}

void HubEventBacklog::note_disco_queued() {
  // The plain load skips the write when no episode is open. The exchange then lets one caller log
  // the recovery: with start 4 and total 9, dropped_in_episode is 5.
  if (!disco_dropping_.load() || !disco_dropping_.exchange(false)) return;
  log::info(kTarget, "hub event queue accepting disco forwards again",
            {{"event_kind", "mesh_control_hub_queue_recovered"},
             {"owner", "control_session_driver"},
             {"operation", "forward_disco"},
             {"dropped_in_episode", disco_dropped_total_.load() - disco_episode_start_.load()}});
}

}  // namespace trovane::mesh::control
