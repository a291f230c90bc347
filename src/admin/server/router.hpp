#pragma once

// Request routing: the fixed prologue every request passes (settings snapshot, public probes,
// authorisation with its audit line, the rate limits, acceptance audit), the route table, and
// the dispatch to the handlers. Planning is synchronous and runs on the request head alone, so a
// refused request — a bad token, a bad path segment — is answered before any body is read.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "admin/server/auth.hpp"
#include "admin/server/envelope.hpp"
#include "admin/server/server_state.hpp"

namespace trovane::admin::server {

enum class AdminRoute : std::uint8_t {
  NotFound,
  Livez,
  Readyz,
  Health,
  Metrics,
  MetricsLive,
  MeshNodes,
  MeshStatus,
  MeshTokens,
  AdminStatus,
  IssueJoinCode,
  DecodeJoinCode,
  RevokeToken,
  DisableNode,
  RemoveNode,
  RenameNode,
};

struct RouteMatch {
  AdminRoute route = AdminRoute::NotFound;
  std::string_view segment;  // token_id or node_ref, as written in the path
};

// By method, then path length, then bytes; no decoding or normalisation of the path.
RouteMatch match_admin_route(std::string_view method, std::string_view path);
bool route_takes_body(AdminRoute route);
// The audit action of a mutating route; empty for the others.
std::string_view route_audit_action(AdminRoute route);

bool is_valid_token_id_segment(std::string_view segment);
bool is_valid_node_ref_segment(std::string_view segment);
bool query_requests_full(std::optional<std::string_view> query);

struct RequestHead {
  std::string_view method;
  std::string_view target;  // path and query as received
  std::optional<std::string_view> authorization;  // the first such header
};

// What the prologue decided: an answer now, or a route to run with what it derived.
struct AdminRequestPlan {
  std::optional<AdminResponse> answer;
  AdminRoute route = AdminRoute::NotFound;
  std::string segment;
  std::optional<std::string> query;
  std::string principal;
  std::shared_ptr<const AdminRuntimeSettings> settings;
};

// `verified` is the connection's memory of the header it had authorised, when it keeps one.
AdminRequestPlan plan_admin_request(const RequestHead& head, const AdminServerState& state, std::string_view peer_ip,
                                    VerifiedBearer* verified = nullptr);

// The answer of a planned route that waits for nothing (a refusal, the probes, the admin status,
// the live-metrics stream), taken from the plan; nothing for the routes that await the store or
// the hubs.
std::optional<AdminResponse> answer_at_once(AdminRequestPlan& plan, const AdminServerState& state);

// Runs a planned route with its body (empty for routes without one); a route that awaits takes a
// copy of `state`.
boost::asio::awaitable<AdminResponse> run_admin_route(AdminRequestPlan plan, std::string body,
                                                      const AdminServerState& state);

}  // namespace trovane::admin::server
