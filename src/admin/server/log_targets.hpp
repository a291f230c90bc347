#pragma once

// The log targets of the Admin API server, fixed once (operators filter journald and log
// pipelines by them): they never follow where the code that logs them lives.

#include <string_view>

namespace trovane::admin::server {

// The listener, its connections, the interface cache and the live-metrics broadcaster.
inline constexpr std::string_view kServerTarget = "trovane_core::admin::server";
// Authorisation decisions and one event per mutating request.
inline constexpr std::string_view kAuditTarget = "admin.audit";
// The node mutation routes' own reports (the snapshot broadcast retry).
inline constexpr std::string_view kNodeMutationTarget = "trovane_core::admin::mesh::nodes";

}  // namespace trovane::admin::server
