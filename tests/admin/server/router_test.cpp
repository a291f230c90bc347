/*
 * Tests plan_admin_request, which uses a request's method, target, authorization header and peer
 * to either answer it at once (not found, unauthorised, rate limited, bad path segment, public
 * probe) or hand it to a route. It also tests the audit lines planning writes and the helper
 * predicates for queries and path segments. RouterFixture publishes settings with a limit of 3
 * requests a minute and a manual clock, so rate windows move only when a test advances the clock.
 */
#include "admin/server/router.hpp"

#include <gtest/gtest.h>

#include "admin/admin_token.hpp"
#include "admin/server/auth.hpp"
#include "support/log_capture.hpp"

namespace trovane::admin::server {
namespace {

using namespace std::chrono_literals;

struct RouterFixture : ::testing::Test {
  AdminToken token = generate_admin_token();
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  // Built in a lambda so the settings are published before new_admin_server_state reads them; it
  // uses token, so token must stay declared above state.
  AdminServerState state = [this] {
    auto published = std::make_shared<AdminPublishedState>();
    AdminRuntimeSettings s;
    s.token_hash = token.hash;
    s.rate_limit_per_minute = 3;
    s.enabled = true;
    published->settings.store(s);
    return new_admin_server_state(published, runtime::ShutdownToken(), clock);
  }();
  std::string bearer = "Bearer " + token.token;

  // Copies the current settings, applies the change and publishes them again; later plans in the
  // same test see the change without a new state.
  void set(auto&& change) {
    AdminRuntimeSettings s = *state.published->settings.load();
    change(s);
    state.published->settings.store(s);
  }
  AdminRequestPlan plan(std::string_view method, std::string_view target, bool authorised = true,
                        std::string_view peer = "127.0.0.1") {
    RequestHead head{method, target, std::nullopt};
    if (authorised) head.authorization = bearer;
    return plan_admin_request(head, state, peer);
  }
  unsigned status(std::string_view method, std::string_view target, bool authorised = true,
                  std::string_view peer = "127.0.0.1") {
    auto p = plan(method, target, authorised, peer);
    // Returns the early answer's status, or 0 when no early answer was given.
    return p.answer ? p.answer->status : 0;  // 0: the route runs
  }
};

// With both probes public, unauthenticated probes are answered at once and are not counted against
// the limit of 1, while /health still demands a token.
TEST_F(RouterFixture, PublicProbesBypassLimitsAndAuthorisationButHealthNeverDoes) {
  set([](auto& s) {
    s.public_livez = true;
    s.public_readyz = true;
    s.rate_limit_per_minute = 1;
  });
  for (int i = 0; i < 5; ++i) {
    auto p = plan("GET", "/livez?x=1", false);
    ASSERT_TRUE(p.answer);
    EXPECT_EQ(p.answer->body, "ok\n");
    EXPECT_EQ(p.answer->content_type, "text/plain; charset=utf-8");
  }
  EXPECT_EQ(status("GET", "/readyz", false), 200u);
  EXPECT_EQ(status("GET", "/health", false), 401u);
  // The probes did not use up the one authorised request of this window.
  EXPECT_EQ(status("POST", "/livez"), 404u);
  EXPECT_EQ(status("GET", "/api/v1/admin/status"), 429u);
}

TEST_F(RouterFixture, PrivateProbesNeedATokenLikeAnyRoute) {
  EXPECT_EQ(status("GET", "/livez", false), 401u);
  EXPECT_EQ(status("GET", "/readyz", false), 401u);
  // With a valid token a private probe gets no early answer and is planned for the Readyz route.
  auto p = plan("GET", "/readyz");
  EXPECT_FALSE(p.answer);
  EXPECT_EQ(p.route, AdminRoute::Readyz);
}

TEST_F(RouterFixture, AuthorisedRequestsAreLimitedPerPeerAndRecoverAfterTheWindow) {
  // Three authorised requests fill the window; the fourth is refused with a retryable error
  // envelope.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(status("GET", "/api/v1/admin/status", true, "127.0.0.1"), 0u);
  auto refused = plan("GET", "/api/v1/admin/status");
  ASSERT_TRUE(refused.answer);
  EXPECT_EQ(refused.answer->status, 429u);
  EXPECT_EQ(refused.answer->body,
            R"({"ok":false,"error":{"code":"rate_limited","message":"rate limit exceeded","retryable":true}})");
  // Advancing the manual clock by a full minute opens a new window.
  clock->advance(60s);
  EXPECT_EQ(status("GET", "/api/v1/admin/status"), 0u);
}

TEST_F(RouterFixture, OneTokenIsLimitedAcrossPeers) {
  // Three requests from two different peers with one token spend a single budget, so a fourth from
  // yet another address is refused.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(status("GET", "/api/v1/admin/status", true, i % 2 ? "::1" : "127.0.0.2"), 0u);
  EXPECT_EQ(status("GET", "/api/v1/admin/status", true, "127.0.0.3"), 429u);
}

// 500 wrong-token attempts from the loopback end in 429, yet the valid token still gets through:
// failed attempts are limited apart from the operator's authorised budget.
TEST_F(RouterFixture, FloodOfBadTokensFromTheLoopbackNeverLocksTheOperatorOut) {
  RequestHead bad{"GET", "/api/v1/admin/status", std::string_view("Bearer guess")};
  unsigned last = 0;
  for (int i = 0; i < 500; ++i) last = plan_admin_request(bad, state, "127.0.0.1").answer->status;
  EXPECT_EQ(last, 429u);  // the attempts themselves are damped
  EXPECT_EQ(status("GET", "/api/v1/admin/status", true, "127.0.0.1"), 0u);
}

// Three plans write four lines: a denial, an acceptance, and for the mutating request two lines,
// of which the last (lines[3]) is its completion record.
TEST_F(RouterFixture, AuditLinesForDeniedAcceptedAndInvalidSegments) {
  trovane::testing::CapturedLog captured;
  (void)plan("GET", "/api/v1/admin/status", false);
  (void)plan("GET", "/api/v1/admin/status?full=true");
  (void)plan("POST", "/api/v1/mesh/nodes/zz/disable");
  auto lines = captured.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["target"], "admin.audit");
  EXPECT_EQ(lines[0]["fields"]["message"], "admin request denied");
  EXPECT_EQ(lines[0]["fields"]["status"], 401);
  EXPECT_FALSE(lines[0]["fields"].contains("token_hash8"));
  EXPECT_EQ(lines[1]["fields"]["message"], "admin request accepted");
  EXPECT_EQ(lines[1]["fields"]["path"], "/api/v1/admin/status");
  EXPECT_EQ(lines[1]["fields"]["token_hash8"], token_hash8(token.hash));
  const auto& f = lines[3]["fields"];
  EXPECT_EQ(f["message"], "admin mutating request completed");
  EXPECT_EQ(f["action"], "mesh.disable_node");
  // A segment that fails validation is logged as "<invalid>", never as the raw text "zz".
  EXPECT_EQ(f["target"], "<invalid>");
  EXPECT_EQ(f["result"], "error");
  EXPECT_EQ(f["status"], 400);
  EXPECT_EQ(f["code"], "bad_request");
  // No audit line may contain the raw token, only its token_hash8.
  for (const auto& line : lines) EXPECT_EQ(line.dump().find(token.token), std::string::npos);
}

// The limit is raised so the 19 plans below are not refused by the rate limiter.
TEST_F(RouterFixture, RouteTableAndPathSegments) {
  set([](auto& s) { s.rate_limit_per_minute = 1000; });
  struct Case {
    std::string_view method;
    std::string target;
    unsigned status;  // 0: dispatched
    std::string_view message;
  };
  // Matching is exact and case-sensitive with no trailing slash, and a method a path does not
  // accept gives 404. Segments are checked only once method and shape match a route: a token id is
  // "jc_" plus at least one letter, digit, '-' or '_'; a node ref is hex of at most 64 characters,
  // so 65 fails.
  const Case cases[] = {
      {"GET", "/nope", 404, "not found"},
      {"GET", "/livez/", 404, "not found"},
      {"GET", "/LIVEZ", 404, "not found"},
      {"HEAD", "/livez", 404, "not found"},
      {"DELETE", "/api/v1/admin/status", 404, "not found"},
      {"GET", "/metrics", 404, "metrics not available"},
      {"POST", "/api/v1/mesh/nodes/abc/enable", 404, "not found"},
      {"GET", "/api/v1/mesh/nodes/abc/disable", 404, "not found"},
      {"POST", "/api/v1/mesh/tokens/revoke", 400, "token_id path segment is invalid"},
      {"POST", "/api/v1/mesh/tokens//revoke", 400, "token_id path segment is invalid"},
      {"POST", "/api/v1/mesh/tokens/jc_/revoke", 400, "token_id path segment is invalid"},
      {"POST", "/api/v1/mesh/tokens/jc_A-b_9/revoke", 0, ""},
      {"POST", "/api/v1/mesh/nodes/disable", 400, "node_ref path segment is invalid"},
      {"POST", "/api/v1/mesh/nodes/" + std::string(65, 'a') + "/remove", 400, "node_ref path segment is invalid"},
      {"POST", "/api/v1/mesh/nodes/ab/cd/rename", 400, "node_ref path segment is invalid"},
      {"POST", "/api/v1/mesh/nodes/AB12/rename", 0, ""},
      {"GET", "/api/v1/mesh/nodes?full=true&x=1", 0, ""},
      {"POST", "/api/v1/mesh/join-codes", 0, ""},
      {"POST", "/api/v1/mesh/join-codes/decode", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto p = plan(c.method, c.target);
    if (c.status == 0) {
      EXPECT_FALSE(p.answer);
      continue;
    }
    ASSERT_TRUE(p.answer);
    EXPECT_EQ(p.answer->status, c.status);
    // Matches the quoted JSON message field, not just a substring of the body.
    EXPECT_NE(p.answer->body.find(std::string("\"message\":\"") + std::string(c.message) + "\""), std::string::npos);
  }
}

// "full=true" counts only as an exact, case-sensitive pair anywhere in the query. A node ref
// accepts upper-case hex up to 64 characters and rejects non-hex or empty text, and a
// 303-character token id passes while '.' is refused.
TEST(AdminRouting, FullListingQueryAndSegmentRules) {
  EXPECT_FALSE(query_requests_full(std::nullopt));
  EXPECT_TRUE(query_requests_full("full=true"));
  EXPECT_TRUE(query_requests_full("x=1&full=true"));
  EXPECT_FALSE(query_requests_full("full=1"));
  EXPECT_FALSE(query_requests_full("Full=true"));
  EXPECT_FALSE(query_requests_full("full=TRUE"));
  EXPECT_TRUE(is_valid_node_ref_segment(std::string(64, 'F')));
  EXPECT_FALSE(is_valid_node_ref_segment("g"));
  EXPECT_FALSE(is_valid_node_ref_segment(""));
  EXPECT_TRUE(is_valid_token_id_segment("jc_" + std::string(300, 'x')));
  EXPECT_FALSE(is_valid_token_id_segment("jc_a.b"));
}

}  // namespace
}  // namespace trovane::admin::server
