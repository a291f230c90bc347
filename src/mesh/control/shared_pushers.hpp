#pragma once

// What every control session, the hub and the peer-map builder share: the budget of best-effort
// pushes and the liveness map.

#include "mesh/control/liveness.hpp"
#include "runtime/guarded.hpp"
#include "runtime/token_bucket.hpp"

namespace trovane::mesh::control {

inline constexpr double kPushBucketCapacity = 50.0;
inline constexpr double kPushBucketRefillPerSecond = 50.0;

// Created once per control role start.
struct SharedPushers {
  explicit SharedPushers(runtime::TokenBucket::TimePoint created)
      : push_bucket(runtime::TokenBucket(kPushBucketCapacity, kPushBucketRefillPerSecond, created)) {}

  // Limits the best-effort pushes of all sessions together; sessions take from it, the hub never.
  runtime::Guarded<runtime::TokenBucket> push_bucket;
  runtime::Guarded<LivenessMap> liveness;
};

}  // namespace trovane::mesh::control
