/*
 * Decides from the request head alone whether an admin request is answered at once or handed to a
 * handler. plan_admin_request takes one settings snapshot, answers the public probes, authorises,
 * applies the rate limits, audits, matches the route and checks its path segment, leaving either
 * an answer or a route in the plan. answer_at_once then yields the responses that wait on nothing,
 * and run_admin_route returns the mesh handlers' awaitables for the rest. The server calls them in
 * that order and reads a body in between only when no answer is set and route_takes_body agrees.
 */
#include "admin/server/router.hpp"

#include <boost/asio/ip/address.hpp>

#include "admin/server/audit.hpp"
#include "admin/server/auth.hpp"
#include "admin/server/mesh_routes.hpp"
#include "admin/server/status_documents.hpp"

namespace trovane::admin::server {

namespace {

constexpr std::string_view kTokensPrefix = "/api/v1/mesh/tokens/";
constexpr std::string_view kRevokeSuffix = "/revoke";
constexpr std::string_view kNodesPrefix = "/api/v1/mesh/nodes/";

// Accepts both letter cases, so node refs are compared as written and not folded to one case.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The text between prefix and suffix; empty when the path has no room for one.
std::string_view between(std::string_view path, std::string_view prefix, std::string_view suffix) {
  // The `<=` also covers a prefix and suffix that share a slash: "/api/v1/mesh/tokens/revoke" is
  // 26 bytes against 20 + 7, so it yields empty rather than a negative length. For
  // "/api/v1/mesh/tokens/jc_x/revoke" (31 bytes) it yields substr(20, 4) = "jc_x".
  if (path.size() <= prefix.size() + suffix.size()) return {};
  return path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
}

RouteMatch match_get(std::string_view path) {
  // Switches on the exact length before comparing bytes, so a new GET path needs a case for its
  // own length or it never matches.
  switch (path.size()) {
    case 6:
      if (path == "/livez") return {AdminRoute::Livez, {}};
      break;
    case 7:
      if (path == "/readyz") return {AdminRoute::Readyz, {}};
      if (path == "/health") return {AdminRoute::Health, {}};
      break;
    case 8:
      if (path == "/metrics") return {AdminRoute::Metrics, {}};
      break;
    case 17:
      if (path == "/api/metrics/live") return {AdminRoute::MetricsLive, {}};
      break;
    case 18:
      if (path == "/api/v1/mesh/nodes") return {AdminRoute::MeshNodes, {}};
      break;
    case 19:
      if (path == "/api/v1/mesh/status") return {AdminRoute::MeshStatus, {}};
      if (path == "/api/v1/mesh/tokens") return {AdminRoute::MeshTokens, {}};
      break;
    case 20:
      if (path == "/api/v1/admin/status") return {AdminRoute::AdminStatus, {}};
      break;
    default: break;
  }
  // Any other GET path is NotFound with an empty segment.
  return {};
}

RouteMatch match_post(std::string_view path) {
  if (path.size() == 23 && path == "/api/v1/mesh/join-codes") return {AdminRoute::IssueJoinCode, {}};
  if (path.size() == 30 && path == "/api/v1/mesh/join-codes/decode") return {AdminRoute::DecodeJoinCode, {}};
  // The segment is taken as is, slashes included: "tokens/a/b/revoke" gives "a/b", which
  // plan_admin_request then rejects.
  if (path.starts_with(kTokensPrefix) && path.ends_with(kRevokeSuffix)) {
    return {AdminRoute::RevokeToken, between(path, kTokensPrefix, kRevokeSuffix)};
  }
  if (path.starts_with(kNodesPrefix)) {
    static constexpr std::pair<std::string_view, AdminRoute> kNodeRoutes[] = {
        {"/disable", AdminRoute::DisableNode}, {"/remove", AdminRoute::RemoveNode}, {"/rename", AdminRoute::RenameNode}};
    // No suffix here ends another, so the order does not matter; a nodes path without any of them
    // falls through to NotFound.
    for (const auto& [suffix, route] : kNodeRoutes) {
      if (path.ends_with(suffix)) return {route, between(path, kNodesPrefix, suffix)};
    }
  }
  return {};
}

AdminResponse rate_limited() { return admin_error_response(429, "rate_limited", "rate limit exceeded", true); }
AdminResponse unauthorized() { return admin_error_response(401, "unauthorized", "unauthorized", false); }
AdminResponse not_found() { return admin_error_response(404, "not_found", "not found", false); }

boost::asio::awaitable<AdminResponse> ready_now(AdminResponse response) { co_return response; }
// Not a coroutine: hands the coroutine a moved value, never a temporary (see on_store).
boost::asio::awaitable<AdminResponse> ready(AdminResponse response) { return ready_now(std::move(response)); }

AdminResponse metrics_live_response(const AdminServerState& state) {
  // No registry, or a subscribe that yields nothing, both end in 503.
  auto receiver = state.live_metrics ? state.live_metrics->subscribe() : std::nullopt;
  if (!receiver) {
    return admin_error_response(503, "metrics_live_unavailable", "metrics live broadcast not available", true);
  }
  AdminResponse r;
  r.status = 200;
  // With event_stream set and no body, the server writes stream headers and chunks instead of a
  // content-length answer.
  r.event_stream = std::make_shared<runtime::BroadcastReceiver<std::string>>(std::move(*receiver));
  return r;
}

AdminResponse admin_status(const AdminServerState& state, const AdminRequestPlan& plan) {
  AdminStatusSources sources;
  sources.mesh_present = state.mesh.has_value();
  sources.settings = plan.settings;
  sources.runtime_config = state.published->snapshot.load();
  // A missing registry reports a default-constructed status rather than failing.
  sources.live_metrics = state.live_metrics ? state.live_metrics->status() : LiveMetricsRegistry::Status{};
  // Uses the settings and principal kept in the plan, so the status matches what authorised this
  // request.
  sources.token_hash8 = plan.principal;
  sources.interfaces = state.interfaces->current();
  return state.status_cache->response(std::move(sources));
}

}  // namespace

RouteMatch match_admin_route(std::string_view method, std::string_view path) {
  // Methods compare case-sensitively; HEAD and every other method match nothing and end as
  // NotFound after authorisation.
  if (method == "GET") return match_get(path);
  if (method == "POST") return match_post(path);
  return {};
}

// Exactly the POST routes; the server reads a body for no other route.
bool route_takes_body(AdminRoute route) {
  switch (route) {
    case AdminRoute::IssueJoinCode:
    case AdminRoute::DecodeJoinCode:
    case AdminRoute::RevokeToken:
    case AdminRoute::DisableNode:
    case AdminRoute::RemoveNode:
    case AdminRoute::RenameNode: return true;
    default: return false;
  }
}

// DecodeJoinCode takes a body but has no audit action, so it gets an empty one.
std::string_view route_audit_action(AdminRoute route) {
  switch (route) {
    case AdminRoute::IssueJoinCode: return "mesh.issue_join";
    case AdminRoute::RevokeToken: return "mesh.revoke_token";
    case AdminRoute::DisableNode: return "mesh.disable_node";
    case AdminRoute::RemoveNode: return "mesh.remove_node";
    case AdminRoute::RenameNode: return "mesh.rename_node";
    default: return {};
  }
}

bool is_valid_token_id_segment(std::string_view s) {
  // "jc_" followed by one or more of [A-Za-z0-9_-], with no upper length: "jc_" fails, "jc_a1-b"
  // passes.
  if (s.size() < 4 || !s.starts_with("jc_")) return false;
  for (char c : s.substr(3)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool is_valid_node_ref_segment(std::string_view s) {
  // One to 64 hex digits in either case.
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    if (!is_hex(c)) return false;
  }
  return true;
}

// Only the exact piece "full=true" counts; "full=1", "full=TRUE" or an encoded form give false.
// For "a=1&full=true" the first piece is "a=1", then the rest "full=true" matches.
bool query_requests_full(std::optional<std::string_view> query) {
  if (!query) return false;
  std::string_view q = *query;
  for (;;) {
    std::size_t amp = q.find('&');
    // On the last piece amp is npos, so substr takes the whole remainder.
    if (q.substr(0, amp) == "full=true") return true;
    if (amp == std::string_view::npos) return false;
    q.remove_prefix(amp + 1);
  }
}

AdminRequestPlan plan_admin_request(const RequestHead& head, const AdminServerState& state, std::string_view peer_ip,
                                    VerifiedBearer* verified) {
  AdminRequestPlan plan;
  // Loaded once; every later step, including handlers, reads this snapshot even if the published
  // settings change meanwhile.
  plan.settings = state.published->settings.load();
  const AdminRuntimeSettings& settings = *plan.settings;
  std::string_view target = head.target;
  std::size_t question = target.find('?');
  // With no '?' the whole target is the path; a trailing '?' gives an empty query, not none.
  std::string_view path = target.substr(0, question);
  std::optional<std::string_view> query;
  if (question != std::string_view::npos) query = target.substr(question + 1);

  if (head.method == "GET") {
    // Public probes skip authorisation, rate limits and audit, and only for these exact GET paths.
    if (path == "/livez" && settings.public_livez) {
      plan.answer = livez_response();
      return plan;
    }
    if (path == "/readyz" && settings.public_readyz) {
      plan.answer = readyz_response();
      return plan;
    }
  }

  const auto now = state.clock->steady_now();
  const std::uint32_t limit = settings.rate_limit_per_minute;
  // Both branches get the method, path and query, so the decision can depend on them as well as
  // the header.
  auto principal = verified ? verified->authorize(head.authorization, head.method, path, query, settings.token_hash)
                            : authorize_admin_request(head.authorization, head.method, path, query, settings.token_hash);
  if (!principal) {
    // Failed attempts count in a window of their own: the token holds 256 random bits, so the
    // window only damps noise, and it can never shut out the operator's own requests.
    if (!state.rate_limiter->check(denied_rate_key(peer_ip), now, limit)) {
      // Over the limit, a failed attempt answers 429 and is not audited as a 401 denial.
      plan.answer = rate_limited();
      return plan;
    }
    audit_request_denied(head.method, path, peer_ip, 401);
    plan.answer = unauthorized();
    return plan;
  }
  // Both the peer and the token windows must pass; when the peer check fails the token check is
  // not made.
  if (!state.rate_limiter->check(peer_rate_key(peer_ip), now, limit) ||
      !state.rate_limiter->check(token_rate_key(*principal), now, limit)) {
    plan.answer = rate_limited();
    return plan;
  }
  // Audited before routing, so an accepted request to an unknown path is recorded too.
  audit_request_accepted(head.method, path, peer_ip, *principal);

  RouteMatch match = match_admin_route(head.method, path);
  plan.route = match.route;
  plan.principal = std::move(*principal);
  // The plan keeps owned copies because the head and the match hold only views into the request.
  if (query) plan.query = std::string(*query);
  switch (match.route) {
    case AdminRoute::NotFound: plan.answer = not_found(); return plan;
    // Matched as a route but always refused with its own code.
    case AdminRoute::Metrics:
      plan.answer = admin_error_response(404, "metrics_unavailable", "metrics not available", false);
      return plan;
    case AdminRoute::RevokeToken:
      // A bad segment is audited under the route's own action before the 400.
      if (!is_valid_token_id_segment(match.segment)) {
        audit_admin_mutation_error(plan.principal, route_audit_action(match.route), kInvalidTarget, 400,
                                   "bad_request");
        plan.answer = admin_error_response(400, "bad_request", "token_id path segment is invalid", false);
        return plan;
      }
      break;
    case AdminRoute::DisableNode:
    case AdminRoute::RemoveNode:
    case AdminRoute::RenameNode:
      if (!is_valid_node_ref_segment(match.segment)) {
        audit_admin_mutation_error(plan.principal, route_audit_action(match.route), kInvalidTarget, 400,
                                   "bad_request");
        plan.answer = admin_error_response(400, "bad_request", "node_ref path segment is invalid", false);
        return plan;
      }
      break;
    default: break;
  }
  // Empty for routes that carry no segment.
  plan.segment = std::string(match.segment);
  return plan;
}

std::optional<AdminResponse> answer_at_once(AdminRequestPlan& plan, const AdminServerState& state) {
  // A refusal set during planning wins over the route.
  if (plan.answer) return std::move(*plan.answer);
  switch (plan.route) {
    case AdminRoute::Livez: return livez_response();
    case AdminRoute::Readyz:
    // Health gives the same answer as Readyz.
    case AdminRoute::Health: return readyz_response();
    case AdminRoute::MetricsLive: return metrics_live_response(state);
    case AdminRoute::AdminStatus: return admin_status(state, plan);
    case AdminRoute::MeshStatus:
    case AdminRoute::MeshNodes:
    case AdminRoute::MeshTokens:
    case AdminRoute::IssueJoinCode:
    case AdminRoute::DecodeJoinCode:
    case AdminRoute::RevokeToken:
    case AdminRoute::DisableNode:
    case AdminRoute::RemoveNode:
    // These await the store or the hubs and are left to run_admin_route.
    case AdminRoute::RenameNode: return std::nullopt;
    default: return not_found();
  }
}

// Not a coroutine itself: it hands back the handler's awaitable, so no argument is a temporary
// inside a co_await (which g++ 12 mishandles).
boost::asio::awaitable<AdminResponse> run_admin_route(AdminRequestPlan plan, std::string body,
                                                      const AdminServerState& state) {
  // Checks again so the function also works when called alone; for the awaiting routes this yields
  // nothing and the switch below runs.
  if (auto now = answer_at_once(plan, state)) return ready(std::move(*now));
  switch (plan.route) {
    case AdminRoute::MeshStatus: return mesh_status_response(state);
    case AdminRoute::MeshNodes: return list_mesh_nodes(state, query_requests_full(plan.query));
    case AdminRoute::MeshTokens: return list_join_tokens(state);
    case AdminRoute::IssueJoinCode: {
      // The TTL cap comes from the plan's snapshot, not the current settings.
      const std::uint64_t ttl = plan.settings->max_join_code_ttl_secs;
      return issue_join_code(std::move(plan.principal), state, ttl, std::move(body));
    }
    case AdminRoute::DecodeJoinCode: return decode_join_code_route(state, std::move(body));
    case AdminRoute::RevokeToken:
      return revoke_join_token(std::move(plan.principal), state, std::move(plan.segment), std::move(body));
    case AdminRoute::DisableNode:
      return disable_node_route(std::move(plan.principal), std::move(plan.segment), std::move(body), state);
    case AdminRoute::RemoveNode:
      return remove_node_route(std::move(plan.principal), std::move(plan.segment), std::move(body), state);
    case AdminRoute::RenameNode:
      return rename_node_route(std::move(plan.principal), std::move(plan.segment), std::move(body), state);
    // Anything unmatched falls back to a ready 404.
    default: return ready(not_found());
  }
}

}  // namespace trovane::admin::server
