#pragma once

// The current static ACL policy as one shared value: opening the control store publishes the
// configured policy into it once the stored fingerprint is reconciled, and the control plane
// reads it. It is replaced as a whole, so a reader sees the old policy or the new one, never a mix.

#include "mesh/acl/acl_policy.hpp"
#include "runtime/snapshot.hpp"

namespace trovane::mesh::acl {

using AclPolicyCell = runtime::Snapshot<AclPolicy>;

}  // namespace trovane::mesh::acl
