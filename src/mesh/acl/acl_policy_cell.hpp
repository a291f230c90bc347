#pragma once

// The current static ACL policy as one shared value: opening the control store publishes the
// configured policy into it once the stored fingerprint is reconciled, and the control plane
// reads it. It is replaced as a whole, so a reader sees the old policy or the new one, never a mix.

#include <atomic>
#include <memory>

#include "mesh/acl/acl_policy.hpp"

namespace trovane::mesh::acl {

class AclPolicyCell {
 public:
  std::shared_ptr<const AclPolicy> load() const { return policy_.load(); }
  void store(AclPolicy policy) { policy_.store(std::make_shared<const AclPolicy>(std::move(policy))); }

 private:
  std::atomic<std::shared_ptr<const AclPolicy>> policy_{std::make_shared<const AclPolicy>()};
};

}  // namespace trovane::mesh::acl
