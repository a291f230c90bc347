#pragma once

// The liveness updates that "liveness_v1" sessions receive. Every update lists every node of the
// liveness map, so with a thousand nodes its frame holds a few hundred kilobytes of JSON, and
// every heartbeat of such a session is answered with one. The builder keeps each node's entry as
// last encoded and encodes again only the entries whose values changed since its previous build;
// a build from the same state at the same second as the previous one returns that update itself.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "mesh/control/records.hpp"

namespace trovane::mesh::control {

struct LivenessRows;

class LivenessUpdateBuilder {
 public:
  // The update of `rows` generated at `generated_at_unix_seconds`: one entry per row, in row
  // order, online when the row's node has a session, with its framed bytes.
  SharedLivenessUpdate build(const LivenessRows& rows, std::int64_t generated_at_unix_seconds);

 private:
  struct Entry {
    wire::LivenessPeerEntry peer;
    std::string json;
  };

  std::expected<std::string, wire::ControlEncodeError> frame_of(const wire::LivenessUpdate& update,
                                                                std::size_t entry_bytes) const;

  std::vector<Entry> entries_;  // of the previous build, ascending node id
  SharedLivenessUpdate previous_;
};

}  // namespace trovane::mesh::control
