#include "mesh/control/liveness_updates.hpp"

#include <memory>
#include <string_view>
#include <utility>

#include "mesh/control/control_hub.hpp"
#include "mesh/control/wire/encode.hpp"
#include "mesh/control/wire/frame.hpp"

namespace trovane::mesh::control {

// The envelope of the update with an empty list, the entries as encoded written into that list.
std::expected<std::string, wire::ControlEncodeError> LivenessUpdateBuilder::frame_of(const wire::LivenessUpdate& update,
                                                                                   std::size_t entry_bytes) const {
  const wire::ControlMessage envelope_message{wire::LivenessUpdate{update.generated_at_unix_seconds, {}}};
  auto envelope = wire::encode_control_frame(envelope_message);
  // The list is the envelope's last member; an envelope of any other shape is written whole the
  // ordinary way.
  constexpr std::string_view kEmptyListEnd = "[]}";
  if (!envelope || !envelope->ends_with(kEmptyListEnd)) {
    const wire::ControlMessage message{update};
    return wire::encode_control_frame(message);
  }
  std::string frame;
  frame.reserve(envelope->size() + entry_bytes);
  frame.append(*envelope, 0, envelope->size() - 2);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i > 0) frame.push_back(',');
    frame.append(entries_[i].json);
  }
  frame.append(kEmptyListEnd.substr(1));
  return wire::seal_control_frame(std::move(frame));
}

SharedLivenessUpdate LivenessUpdateBuilder::build(const LivenessRows& rows, std::int64_t generated_at_unix_seconds) {
  std::vector<Entry> next;
  next.reserve(rows.rows.size());
  bool changed = rows.rows.size() != entries_.size();
  auto old = entries_.begin();
  for (const LivenessRow& row : rows.rows) {
    const wire::LivenessPeerEntry peer{row.node_id, row.has_session, static_cast<std::int64_t>(row.last_seen_unix_seconds)};
    while (old != entries_.end() && old->peer.node_id < row.node_id) {
      ++old;
      changed = true;
    }
    if (old != entries_.end() && old->peer == peer) {
      next.push_back(std::move(*old++));
      continue;
    }
    changed = true;
    if (old != entries_.end() && old->peer.node_id == row.node_id) ++old;
    Entry fresh{peer, {}};
    wire::write_liveness_peer_entry(fresh.json, peer);
    next.push_back(std::move(fresh));
  }
  entries_ = std::move(next);
  if (!changed && previous_ && previous_->message.generated_at_unix_seconds == generated_at_unix_seconds) {
    return previous_;
  }

  wire::LivenessUpdate update{generated_at_unix_seconds, {}};
  update.peers.reserve(entries_.size());
  std::size_t entry_bytes = 0;
  for (const Entry& entry : entries_) {
    update.peers.push_back(entry.peer);
    entry_bytes += entry.json.size() + 1;
  }
  auto frame = frame_of(update, entry_bytes);
  previous_ = std::make_shared<const EncodedMessage<wire::LivenessUpdate>>(
      EncodedMessage<wire::LivenessUpdate>{std::move(update), std::move(frame)});
  return previous_;
}

}  // namespace trovane::mesh::control
