#pragma once

// The node listing's answer kept with what it was written from. A listing decodes every node
// record of the store and writes every node again: at a thousand nodes that is most of a
// request's work, and the same answer comes out until a node or its presence changes. A request
// still reads the hub's presence and the store's committed state, so a change to either shows in
// the very next listing.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "admin/server/envelope.hpp"
#include "admin/server/kept_response.hpp"
#include "admin/server/mesh_context.hpp"

namespace trovane::admin::server {

struct NodeListingSources {
  // The store (held, so that its address is not reused while kept) and its committed state as a
  // read transaction names it: every write that commits moves it on.
  std::shared_ptr<const trovane::mesh::store::ControlStore> store;
  std::uint64_t store_state = 0;
  bool full = false;
  bool hub_available = false;
  // What the listing shows of the hub's presence, in the hub's order.
  struct Presence {
    NodeId node_id{};
    bool session_present = false;
    std::int64_t last_heartbeat_unix_seconds = 0;
    friend bool operator==(const Presence&, const Presence&) = default;
  };
  std::vector<Presence> presence;

  bool same_as(const NodeListingSources& other) const;
};

class NodeListingCache {
 public:
  // The answer kept for `sources`, if it was written from them.
  std::optional<AdminResponse> find(const NodeListingSources& sources) const { return form(sources).find(sources); }
  // Keeps `response` as the answer for `sources` (one answer per listing form).
  void keep(NodeListingSources sources, AdminResponse response) {
    auto& kept = form(sources);
    kept.keep(std::move(sources), std::move(response));
  }

 private:
  KeptResponse<NodeListingSources>& form(const NodeListingSources& sources) { return forms_[sources.full ? 1 : 0]; }
  const KeptResponse<NodeListingSources>& form(const NodeListingSources& sources) const {
    return forms_[sources.full ? 1 : 0];
  }

  std::array<KeptResponse<NodeListingSources>, 2> forms_;  // by `full`
};

}  // namespace trovane::admin::server
