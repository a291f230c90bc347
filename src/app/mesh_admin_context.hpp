#pragma once

// The mesh handles the Admin API's mesh routes receive, built from the live components: the
// control store, the control hub and the relay hub seen through the routes' narrow views, the
// certificates the listeners serve and the join-code codec.

#include <memory>
#include <optional>

#include "admin/server/mesh_context.hpp"
#include "app/instance.hpp"

namespace trovane::app {

std::shared_ptr<admin::server::ControlHubView> control_hub_view(std::shared_ptr<mesh::control::ControlHub> hub,
                                                                std::shared_ptr<mesh::acl::AclPolicyCell> policy);
std::shared_ptr<admin::server::RelayHubView> relay_hub_view(std::shared_ptr<mesh::relay::RelayHub> hub);

// Nothing without a mesh supervisor.
std::optional<admin::server::MeshAdminContext> build_mesh_admin_context(const Instance& instance);

}  // namespace trovane::app
