#pragma once

// The mesh part of core construction: the node identity (created on first start), the shared mesh
// context and the settings of each role, handed to the role component assembly. The result is
// built but not started: the control store is open and locked, no socket is bound.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/supervisor.hpp"
#include "commons/storage/core_error.hpp"
#include "commons/storage/storage_paths.hpp"
#include "config/config.hpp"
#include "mesh/roles/components.hpp"
#include "runtime/clock.hpp"

namespace trovane::app {

// No mesh when the section is absent or disabled: then nothing is read or written and nothing is
// logged. Both roles run every protocol timer on `clock`.
std::expected<std::optional<MeshCore>, commons::storage::CoreError> init_mesh_core(
    const config::Config& config, const commons::storage::StoragePaths& paths,
    std::shared_ptr<runtime::Clock> clock = runtime::system_clock());

// "a.b.c.d/p" with the whole text consumed; the host bits are cleared. On failure: why.
std::expected<mesh::roles::Ipv4Network, std::string> parse_address_pool(std::string_view text);

}  // namespace trovane::app
