/*
 * Builds each liveness update by merging the new rows against the entries of the previous build,
 * reusing unchanged entries' JSON and encoding only changed ones. Depending on what changed, build
 * returns the previous update itself, patches a copy of the previous frame in place, or writes a
 * fresh frame entry by entry through frame_of. frame_of records each entry's offset and the
 * envelope's head size, which patch_previous_frame relies on. Those offsets stay valid after a
 * patch because no byte moves.
 */
#include "mesh/control/liveness_updates.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "mesh/wire/constants.hpp"
#include "mesh/wire/encode.hpp"
#include "mesh/wire/frame.hpp"

namespace trovane::mesh::control {

LivenessUpdateBuilder::LivenessUpdateBuilder() = default;

namespace {

// The list is the envelope's last member: an envelope of any other shape is written whole the
// ordinary way.
constexpr std::string_view kEmptyListEnd = "[]}";

// The frame of the update at `generated_at` with an empty list.
std::expected<std::string, wire::ControlEncodeError> envelope_of(std::int64_t generated_at_unix_seconds) {
  const wire::ControlMessage envelope_message{wire::LivenessUpdate{generated_at_unix_seconds, {}}};
  return wire::encode_control_frame(envelope_message);
}

}  // namespace

// The envelope of the update with an empty list, the entries as encoded written into that list.
std::expected<std::string, wire::ControlEncodeError> LivenessUpdateBuilder::frame_of(const wire::LivenessUpdate& update,
                                                                                   std::size_t entry_bytes,
                                                                                   std::string buffer) {
  offsets_.clear();
  auto envelope = envelope_of(update.generated_at_unix_seconds);
  // An envelope not ending in the empty list cannot be spliced, so the whole message is encoded
  // normally and offsets_ stays empty, which disables patching at the next build.
  if (!envelope || !envelope->ends_with(kEmptyListEnd)) {
    const wire::ControlMessage message{update};
    return wire::encode_control_frame(message);
  }
  buffer.clear();
  buffer.reserve(envelope->size() + entry_bytes);
  // Drops the closing "]}" so the buffer ends in "[" and entries follow directly: a 40-byte
  // envelope gives head_size_ 38 and a first entry at offset 38.
  buffer.append(*envelope, 0, envelope->size() - 2);
  head_size_ = buffer.size();
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i > 0) buffer.push_back(',');
    offsets_.push_back(buffer.size());
    buffer.append(entries_[i].json);
  }
  buffer.append(kEmptyListEnd.substr(1));
  auto sealed = wire::seal_control_frame(std::move(buffer));
  // A frame that failed to seal has no entries to patch, so its offsets are dropped.
  if (!sealed) offsets_.clear();
  return sealed;
}

bool LivenessUpdateBuilder::patch_previous_frame(std::int64_t generated_at_unix_seconds, std::string& buffer) const {
  if (!same_sizes_ || !previous_ || !previous_->frame || offsets_.size() != entries_.size()) return false;
  const auto envelope = envelope_of(generated_at_unix_seconds);
  // Entry offsets follow the envelope's head, so the head must keep its length: a timestamp
  // growing from 9999 to 10000 fails here and the frame is rebuilt whole.
  if (!envelope || !envelope->ends_with(kEmptyListEnd) || envelope->size() - 2 != head_size_) return false;
  // Same length as before, so the frame's length prefix stays as it is.
  buffer.assign(*previous_->frame);
  std::copy(envelope->begin() + wire::kControlFramePrefix, envelope->begin() + static_cast<std::ptrdiff_t>(head_size_),
            buffer.begin() + wire::kControlFramePrefix);
  // changed_ indices address the previous frame only because no node came or went; same_sizes_ is
  // false otherwise.
  for (const std::size_t i : changed_) {
    std::copy(entries_[i].json.begin(), entries_[i].json.end(), buffer.begin() + static_cast<std::ptrdiff_t>(offsets_[i]));
  }
  return true;
}

SharedLivenessUpdate LivenessUpdateBuilder::build(const LivenessRows& rows, std::int64_t generated_at_unix_seconds) {
  next_.reserve(rows.rows.size());
  bool changed = rows.rows.size() != entries_.size();
  bool reshaped = changed;  // a node came or went
  changed_.clear();
  same_sizes_ = true;
  auto old = entries_.begin();
  for (const LivenessRow& row : rows.rows) {
    const wire::LivenessPeerEntry peer{row.node_id, row.has_session, static_cast<std::int64_t>(row.last_seen_unix_seconds)};
    // Previous entries with smaller ids have no row any more, because their nodes left.
    while (old != entries_.end() && old->peer.node_id < row.node_id) {
      ++old;
      changed = true;
      reshaped = true;
    }
    if (old != entries_.end() && old->peer == peer) {
      // An identical entry keeps its encoded JSON; moving it out is harmless because entries_ is
      // replaced after the loop.
      next_.push_back(std::move(*old++));
      continue;
    }
    changed = true;
    Entry fresh{peer, {}};
    wire::write_liveness_peer_entry(fresh.json, peer);
    if (old != entries_.end() && old->peer.node_id == row.node_id) {
      // A length change would shift every later entry, so the previous frame can no longer be
      // patched.
      if (fresh.json.size() != old->json.size()) same_sizes_ = false;
      changed_.push_back(next_.size());
      ++old;
    } else {
      reshaped = true;
    }
    next_.push_back(std::move(fresh));
  }
  if (reshaped) same_sizes_ = false;
  // Both lists keep their storage from build to build.
  entries_.swap(next_);
  next_.clear();
  // Same rows at the same second, so sessions get the very same shared update.
  if (!changed && previous_ && previous_->message.generated_at_unix_seconds == generated_at_unix_seconds) {
    return previous_;
  }

  std::unique_ptr<Update> update = spares_.take();
  update->message.generated_at_unix_seconds = generated_at_unix_seconds;
  std::string buffer = update->frame ? std::move(*update->frame) : std::string();
  if (patch_previous_frame(generated_at_unix_seconds, buffer)) {
    // The same nodes in the same order: the previous list with the changed entries replaced.
    update->message.peers = previous_->message.peers;
    for (const std::size_t i : changed_) update->message.peers[i] = entries_[i].peer;
    update->frame = std::move(buffer);
  } else {
    update->message.peers.clear();
    update->message.peers.reserve(entries_.size());
    std::size_t entry_bytes = 0;
    for (const Entry& entry : entries_) {
      update->message.peers.push_back(entry.peer);
      // One extra byte per entry covers its comma, so the reserve in frame_of fits every entry
      // plus the envelope.
      entry_bytes += entry.json.size() + 1;
    }
    update->frame = frame_of(update->message, entry_bytes, std::move(buffer));
  }
  previous_ = spares_.hand_out(std::move(update));
  return previous_;
}

}  // namespace trovane::mesh::control
