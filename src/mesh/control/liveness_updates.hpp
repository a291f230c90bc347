#pragma once

// The liveness updates that "liveness_v1" sessions receive. Every update lists every node of the
// liveness map, so with a thousand nodes its frame holds a few hundred kilobytes of JSON, and
// every heartbeat of such a session is answered with one. The builder keeps each node's entry as
// last encoded and encodes again only the entries whose values changed since its previous build;
// a build from the same state at the same second as the previous one returns that update itself.
// When the nodes are the same ones and every changed entry (and the envelope, with its time) keeps
// its length, as it does for a heartbeat, the new frame is the previous one copied whole with
// those bytes written over: one sequential copy instead of gathering every entry's text from its
// own block, which between heartbeats has left the CPU's caches.
//
// An update is handed to sessions as shared, immutable bytes and lives until the last of them has
// written it; the builder builds into the storage of released ones (spares.hpp).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mesh/control/liveness.hpp"
#include "mesh/control/records.hpp"
#include "mesh/control/spares.hpp"

namespace trovane::mesh::control {

// Updates kept for reuse once released; more would only hold memory, since an update is written
// within moments of being built and the builder keeps the newest one itself.
inline constexpr std::size_t kSpareLivenessUpdates = 2;

class LivenessUpdateBuilder {
 public:
  LivenessUpdateBuilder();

  // The update of `rows` generated at `generated_at_unix_seconds`: one entry per row, in row
  // order, online when the row's node has a session, with its framed bytes.
  SharedLivenessUpdate build(const LivenessRows& rows, std::int64_t generated_at_unix_seconds);

 private:
  struct Entry {
    wire::LivenessPeerEntry peer;
    std::string json;
  };

  using Update = EncodedMessage<wire::LivenessUpdate>;

  // The frame of `update` in `buffer`'s storage, noting where its entries start.
  std::expected<std::string, wire::ControlEncodeError> frame_of(const wire::LivenessUpdate& update,
                                                                std::size_t entry_bytes, std::string buffer);

  // Puts into `buffer` the previous frame with the envelope of `generated_at` and the changed
  // entries written over it; false, leaving `buffer` as it was, when a length differs.
  bool patch_previous_frame(std::int64_t generated_at, std::string& buffer) const;

  std::vector<Entry> entries_;  // of the previous build, ascending node id
  std::vector<Entry> next_;     // where a build puts its entries; empty between builds
  // Where each entry of `entries_` starts in the previous update's frame, and where its envelope
  // ends; empty when that frame was not written entry by entry.
  std::vector<std::size_t> offsets_;
  std::size_t head_size_ = 0;
  // The entries whose text changed in this build, by index, when the nodes are the same ones;
  // `same_sizes_` when each kept its length.
  std::vector<std::size_t> changed_;
  bool same_sizes_ = false;
  SharedLivenessUpdate previous_;
  Spares<Update, kSpareLivenessUpdates> spares_;
};

}  // namespace trovane::mesh::control
