#pragma once

// The mesh roles of a configuration, as `start` and the tests build them: the node identity
// (created on first start), the shared mesh context and the settings of each role, handed to
// build_mesh_roles. The result is built but not started: the control store is open and locked, no
// socket is bound.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commons/storage/core_error.hpp"
#include "commons/storage/storage_paths.hpp"
#include "config/config.hpp"
#include "mesh/roles/mesh_roles.hpp"
#include "mesh/wire/constants.hpp"
#include "runtime/clock.hpp"

namespace trovane::mesh::roles {

// What a caller sets beyond the configuration. `start` leaves every value as it is; tests hold the
// control's frames to a smaller body limit to reach it with a handful of nodes.
struct AssemblyOptions {
  std::uint32_t control_frame_body_limit = wire::kMaxControlFrameBody;
};

// No mesh when the section is absent or disabled: then nothing is read or written and nothing is
// logged. Both roles run every protocol timer on `clock`.
std::expected<std::optional<MeshRoles>, commons::storage::CoreError> assemble_mesh_roles(
    const config::Config& config, const commons::storage::StoragePaths& paths,
    std::shared_ptr<runtime::Clock> clock = runtime::system_clock(), AssemblyOptions options = {});

// "a.b.c.d/p" with the whole text consumed; the host bits are cleared. On failure: why.
std::expected<Ipv4Network, std::string> parse_address_pool(std::string_view text);

}  // namespace trovane::mesh::roles
