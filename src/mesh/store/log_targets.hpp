#pragma once

// The log targets the store reports under. Operators filter journald and log pipelines by these
// texts, so each is fixed here once and never follows where the code that logs it lives; the
// folders above that report under the same target use these constants too.

#include <string_view>

namespace trovane::mesh::store {

// The control role's supervision: the store's open at start (the ACL reconcile), and above it the
// control listener, its sessions and their relay ticket renewals.
inline constexpr std::string_view kControlSupervisionTarget = "mesh.supervisor.control";
// A stored record that cannot be read back, reported where it is skipped.
inline constexpr std::string_view kStoreCorruptionTarget = "mesh.control.store_corruption";
// The cleanup of expired dynamic join tokens. Its target is the Admin API's join-code component,
// which runs it; the cleanup itself lives with the store. Deliberately, a record it cannot read
// (bad JSON, or no hash-index entry) does not fail the whole batch, which would block every later
// cleanup: it is skipped and reported once at WARN "dynamic join token cleanup skipped an
// unreadable record", and the readable rest of the batch is cleaned.
inline constexpr std::string_view kJoinTokenCleanupTarget = "trovane_core::admin::mesh::join_codes";
// A node change refused because a join result, which carries the whole peer map, would no longer
// fit in a control frame.
inline constexpr std::string_view kPeerMapLimitTarget = "mesh.control.peer_map";

}  // namespace trovane::mesh::store
