#pragma once

// The hub event loop: the one task that applies what sessions report, one event at a time, in the
// order they were queued. It stores advertised routes (with a snapshot broadcast), registers
// direct-path candidates, records liveness and path summaries, forwards call-me-maybe messages
// between nodes and cleans up after a session ends. Reports kept aside while the queue was full
// are applied once the queue is empty, and a node's kept reports before its session's end.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "mesh/control/control_hub.hpp"
#include "mesh/store/store_error.hpp"
#include "runtime/channel.hpp"
#include "runtime/shutdown_token.hpp"
#include "runtime/task.hpp"

namespace trovane::mesh::control {

inline constexpr std::size_t kSelfReportedCandidateLimit = 8;
inline constexpr std::size_t kServerReflexiveCandidateLimit = 2;

// Takes the event queue's receiver out of the hub and runs the loop as a task on `executor` until
// `token` is cancelled. A second call is a fault of the caller and stops the process.
runtime::TaskHandle spawn_event_loop(boost::asio::any_io_executor executor, std::shared_ptr<ControlHub> hub,
                                     runtime::ShutdownToken token);

boost::asio::awaitable<void> run_hub_event_loop(runtime::Receiver<HubEvent> events, runtime::ShutdownToken token,
                                                std::shared_ptr<ControlHub> hub);

// Applies one event (the loop's step; tests drive it directly).
boost::asio::awaitable<void> apply_hub_event(ControlHub& hub, HubEvent event);

// Route texts as networks, in order; the state-corrupted error names the first text that is not
// exactly an address, a slash and a prefix length.
std::expected<std::vector<store::Ipv4Network>, store::ControlStoreError> parse_advertised_routes(
    const std::vector<std::string>& routes);

// Registers the first `limit` candidates of one source for a node (IPv4-mapped IPv6 addresses
// become IPv4). The same set of addresses only refreshes their times; another set replaces the
// source's candidates and moves the registry's epoch.
void update_direct_endpoints(DirectEndpointRegistry& registry, const NodeId& node, wire::CandidateSource source,
                             std::vector<RegisteredCandidate> candidates, std::size_t limit);

}  // namespace trovane::mesh::control
