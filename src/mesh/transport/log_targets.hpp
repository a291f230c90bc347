#pragma once

// The log targets of the transport in front of the roles, fixed once (operators filter by them).

#include <string_view>

namespace trovane::mesh::transport {

// The control listener's TLS side: socket options of accepted connections and the budget of
// buffers held before authentication.
inline constexpr std::string_view kControlTlsTarget = "mesh.control.tls";

}  // namespace trovane::mesh::transport
