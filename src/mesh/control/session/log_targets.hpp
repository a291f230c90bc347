#pragma once

// The log targets of the session driver, fixed once (operators filter by them). The listener and
// the session's life report under `store::kControlSupervisionTarget`, the TLS socket options
// under `transport::kControlTlsTarget`.

#include <string_view>

namespace trovane::mesh::control::session {

// Messages a node sends once its session runs.
inline constexpr std::string_view kIncomingTarget = "mesh.driver.incoming";
// The flush of pending snapshot pairs to the node.
inline constexpr std::string_view kFlushTarget = "mesh.driver.flush";

}  // namespace trovane::mesh::control::session
