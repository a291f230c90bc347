#pragma once

// How large this server's answers to joins and resumes grow with the stored nodes, as the control
// store asks before it writes a node change (store::PeerMapBudget): peer entries and join results
// measured as the snapshot builders write them, against the server's frame body limit.

#include <memory>

#include "mesh/control/control_server.hpp"
#include "mesh/store/peer_map_budget.hpp"

namespace trovane::mesh::control {

// The server is not kept alive by the budget (its store holds the budget); once it is gone every
// entry counts as none and the limit as the protocol's.
std::shared_ptr<const store::PeerMapBudget> make_peer_map_budget(std::weak_ptr<const ControlServer> server);

}  // namespace trovane::mesh::control
