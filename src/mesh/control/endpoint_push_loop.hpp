#pragma once

// The direct endpoint push loop: the one task that ages reported candidates out (90 s after they
// were observed) and sends the current signed direct-endpoint snapshot to every session that
// negotiated "direct_path_v1" whenever the registry's epoch has moved since its last push. It
// wakes every 10 s, and at once when the hub nudges it after a changed report.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

#include "mesh/control/control_hub.hpp"
#include "runtime/notifier.hpp"
#include "runtime/shutdown_token.hpp"

namespace trovane::mesh::control {

inline constexpr std::chrono::seconds kEndpointPushPeriod{10};
inline constexpr std::int64_t kCandidateLifetimeSeconds = 90;

// Removes every candidate observed 90 s or more before `now_unix` (one stamped in the future is
// kept) and every node left without one; moves the epoch by 1 when anything was removed, and
// counts the nodes that lost a server-reflexive candidate.
void expire_direct_endpoints(DirectEndpointRegistry& registry, std::uint64_t now_unix);

// One cycle after the wake-up: expiry, then a push when the epoch moved since `last_pushed_epoch`.
// Returns the epoch that now counts as pushed.
std::uint64_t endpoint_push_cycle(DirectEndpointRegistry& registry, ControlHub& hub, std::uint64_t last_pushed_epoch);

boost::asio::awaitable<void> endpoint_push_loop(std::shared_ptr<DirectEndpointRegistry> registry,
                                                std::shared_ptr<ControlHub> hub, runtime::ShutdownToken token,
                                                std::shared_ptr<runtime::Notifier> nudge);

}  // namespace trovane::mesh::control
