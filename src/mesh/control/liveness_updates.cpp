#include "mesh/control/liveness_updates.hpp"

#include <string_view>
#include <utility>

#include "mesh/wire/encode.hpp"
#include "mesh/wire/frame.hpp"

namespace trovane::mesh::control {

LivenessUpdateBuilder::LivenessUpdateBuilder() = default;

// The envelope of the update with an empty list, the entries as encoded written into that list.
std::expected<std::string, wire::ControlEncodeError> LivenessUpdateBuilder::frame_of(const wire::LivenessUpdate& update,
                                                                                   std::size_t entry_bytes,
                                                                                   std::string buffer) const {
  const wire::ControlMessage envelope_message{wire::LivenessUpdate{update.generated_at_unix_seconds, {}}};
  auto envelope = wire::encode_control_frame(envelope_message);
  // The list is the envelope's last member; an envelope of any other shape is written whole the
  // ordinary way.
  constexpr std::string_view kEmptyListEnd = "[]}";
  if (!envelope || !envelope->ends_with(kEmptyListEnd)) {
    const wire::ControlMessage message{update};
    return wire::encode_control_frame(message);
  }
  buffer.clear();
  buffer.reserve(envelope->size() + entry_bytes);
  buffer.append(*envelope, 0, envelope->size() - 2);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i > 0) buffer.push_back(',');
    buffer.append(entries_[i].json);
  }
  buffer.append(kEmptyListEnd.substr(1));
  return wire::seal_control_frame(std::move(buffer));
}

SharedLivenessUpdate LivenessUpdateBuilder::build(const LivenessRows& rows, std::int64_t generated_at_unix_seconds) {
  next_.reserve(rows.rows.size());
  bool changed = rows.rows.size() != entries_.size();
  auto old = entries_.begin();
  for (const LivenessRow& row : rows.rows) {
    const wire::LivenessPeerEntry peer{row.node_id, row.has_session, static_cast<std::int64_t>(row.last_seen_unix_seconds)};
    while (old != entries_.end() && old->peer.node_id < row.node_id) {
      ++old;
      changed = true;
    }
    if (old != entries_.end() && old->peer == peer) {
      next_.push_back(std::move(*old++));
      continue;
    }
    changed = true;
    if (old != entries_.end() && old->peer.node_id == row.node_id) ++old;
    Entry fresh{peer, {}};
    wire::write_liveness_peer_entry(fresh.json, peer);
    next_.push_back(std::move(fresh));
  }
  // Both lists keep their storage from build to build.
  entries_.swap(next_);
  next_.clear();
  if (!changed && previous_ && previous_->message.generated_at_unix_seconds == generated_at_unix_seconds) {
    return previous_;
  }

  std::unique_ptr<Update> update = spares_.take();
  update->message.generated_at_unix_seconds = generated_at_unix_seconds;
  update->message.peers.clear();
  update->message.peers.reserve(entries_.size());
  std::size_t entry_bytes = 0;
  for (const Entry& entry : entries_) {
    update->message.peers.push_back(entry.peer);
    entry_bytes += entry.json.size() + 1;
  }
  std::string buffer = update->frame ? std::move(*update->frame) : std::string();
  update->frame = frame_of(update->message, entry_bytes, std::move(buffer));
  previous_ = spares_.hand_out(std::move(update));
  return previous_;
}

}  // namespace trovane::mesh::control
