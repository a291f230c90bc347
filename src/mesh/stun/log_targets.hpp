#pragma once

// The log target of the STUN service, fixed once (operators filter by it): the receive loop and
// the start of its sockets report under it.

#include <string_view>

namespace trovane::mesh::stun {

inline constexpr std::string_view kStunServerTarget = "mesh.direct.stun.server";

}  // namespace trovane::mesh::stun
