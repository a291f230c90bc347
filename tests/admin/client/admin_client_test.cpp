/*
 * Tests the admin command-line client: where its token comes from and how it is trimmed, which URL
 * path segments pass which check, the exact JSON request bodies, and how a response envelope is
 * judged. It also tests how HTTP exchanges with a StubHttpServer succeed or fail. The AdminClient
 * fixture owns a runtime and a stub. credentials() points at the stub's port, and get() blocks on
 * admin_api_get. Error assertions compare whole messages, so they fix the exact text a user sees.
 */
#include "admin/client/admin_client.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>

#include "runtime/runtime.hpp"
#include "support/binary.hpp"
#include "support/env_guard.hpp"
#include "support/stub_http_server.hpp"

namespace trovane::admin::client {
namespace {

using namespace std::chrono_literals;
using testing::StubHttpServer;

// Creates or overwrites the file with the text as given, without adding a newline.
void write_file(const std::filesystem::path& path, std::string_view text) { std::ofstream(path) << text; }

struct AdminClient : ::testing::Test {
  // block_on runs the client's coroutines on this runtime until each one finishes.
  runtime::Runtime rt{1, 4};
  StubHttpServer stub;

  // The default token "secret" is the value the bearer header test looks for.
  AdminApiCredentials credentials(std::string token = "secret") {
    auto c = build_admin_api_credentials(stub.port(), token);
    EXPECT_TRUE(c.has_value());
    return *c;
  }
  std::expected<std::string, AdminClientError> get(const AdminApiCredentials& c, std::string path) {
    return rt.block_on(admin_api_get(c, std::move(path)));
  }
};

// Order seen in the cases: the flag first, then the given file, then admin.token in the state
// directory, then TROVANE_ADMIN_TOKEN. A source that is blank after trimming falls through to the
// next one, but a named file that does not exist is an error.
TEST(AdminCredentials, TokenSourcesInPrecedenceOrder) {
  testing::TempDir dir;
  const auto state = dir.path() / "state";
  std::filesystem::create_directories(state);
  const auto other = dir.path() / "other.token";
  write_file(other, "\xEF\xBB\xBF  from-file \n");
  struct Case {
    std::string name;
    std::optional<std::string> flag;
    std::optional<std::filesystem::path> file;
    std::optional<std::string> state_file;  // admin.token in the state directory
    std::optional<std::string> env;
    std::string token;  // empty: the error below
    std::string error;
  };
  // Each case names the value of every source. The "flag wins" case fills all four, so any other
  // precedence would yield a different token.
  const Case cases[] = {
      {"flag wins over every other source", " from-flag\t", other, "from-state", "from-env", "from-flag", ""},
      {"file with byte-order mark, spaces and newline", std::nullopt, other, std::nullopt, "from-env", "from-file", ""},
      {"blank flag falls through to the file", "  \n", other, std::nullopt, std::nullopt, "from-file", ""},
      {"default admin.token in the state directory", std::nullopt, std::nullopt, "\xEF\xBB\xBFstate-tok\n", "from-env",
       "state-tok", ""},
      {"empty file falls through to the environment", std::nullopt, std::nullopt, " \n", " from-env ", "from-env", ""},
      {"environment alone", std::nullopt, std::nullopt, std::nullopt, "from-env", "from-env", ""},
      {"nothing anywhere", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "",
       "admin token is required; pass --admin-token, --admin-token-file, or set TROVANE_ADMIN_TOKEN"},
      {"missing token file is an error even with the environment set", std::nullopt, dir.path() / "missing",
       std::nullopt, "from-env", "", "failed to stat file " + (dir.path() / "missing").string() +
                                         ": No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The variable is set or unset explicitly in every case, so a TROVANE_ADMIN_TOKEN from the
    // test's own environment cannot decide a case.
    testing::EnvGuard env;
    if (c.env) {
      env.set("TROVANE_ADMIN_TOKEN", *c.env);
    } else {
      env.unset("TROVANE_ADMIN_TOKEN");
    }
    // The state directory is shared by all cases, so the previous case's admin.token must be
    // removed first.
    std::filesystem::remove(state / "admin.token");
    if (c.state_file) write_file(state / "admin.token", *c.state_file);
    MeshAdminApiArgs args;
    args.admin_port = 4321;
    args.admin_token = c.flag;
    args.admin_token_file = c.file;
    args.json = true;
    auto resolved = resolve_admin_api_credentials(args, state);
    // An empty expected token marks a case that must fail with the exact error text.
    if (c.token.empty()) {
      ASSERT_FALSE(resolved.has_value());
      EXPECT_EQ(resolved.error(), c.error);
    } else {
      ASSERT_TRUE(resolved.has_value()) << resolved.error();
      EXPECT_EQ(resolved->token, c.token);
      EXPECT_EQ(resolved->port, 4321);
      EXPECT_TRUE(resolved->json);
      // The port and json flag come straight from args, and the timeout defaults to 5 s.
      EXPECT_EQ(resolved->timeout, 5s);
    }
  }
}

// The default token file is looked up even when a flag supplies the token, so a directory that
// cannot be read fails the whole resolve. Root bypasses the permission bits, so the test skips
// under root.
TEST(AdminCredentials, UninspectableStateDirectoryFailsEvenWithAFlagToken) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  testing::TempDir dir;
  const auto state = dir.path() / "locked";
  std::filesystem::create_directories(state);
  ::chmod(state.c_str(), 0);
  MeshAdminApiArgs args;
  args.admin_token = "tok";
  auto resolved = resolve_admin_api_credentials(args, state);
  ::chmod(state.c_str(), 0700);
  // Permissions are restored before any ASSERT can return early, so the temporary directory can
  // still be deleted.
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error(), "failed to inspect default Admin token file " + (state / "admin.token").string() +
                                  ": Permission denied (os error 13)");
}

// A default admin.token link whose target is gone is an error. The resolve does not fall through
// to the environment token.
TEST(AdminCredentials, DanglingDefaultTokenLinkCountsAsPresentAndPortZeroIsRefused) {
  testing::TempDir dir;
  std::filesystem::create_symlink(dir.path() / "gone", dir.path() / "admin.token");
  testing::EnvGuard env;
  env.set("TROVANE_ADMIN_TOKEN", "from-env");
  auto resolved = resolve_admin_api_credentials(MeshAdminApiArgs{}, dir.path());
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error(), "invalid file path " + (dir.path() / "admin.token").string() +
                                  ": symbolic link target does not exist");

  // Port 0 is outside 1..65535. A token that is blank after trimming gives TokenRequired rather
  // than a message-only error.
  EXPECT_EQ(build_admin_api_credentials(0, "tok").error().message(), "admin port must be in 1..=65535, got 0");
  EXPECT_EQ(build_admin_api_credentials(1, " \n").error().kind(), AdminClientError::Kind::TokenRequired);
}

// The first case shows that a byte-order mark is still removed after leading whitespace. The
// second shows that only one mark is removed. The third shows that a trailing mark stays. The
// fourth shows that text left blank gives nullopt, the value that makes a source fall through.
TEST(AdminCredentials, SecretTrimmingRemovesOneLeadingByteOrderMarkOnly) {
  EXPECT_EQ(trim_secret_text("\u3000\xEF\xBB\xBF tok \n"), "tok");
  EXPECT_EQ(trim_secret_text("\xEF\xBB\xBF\xEF\xBB\xBFtok"), "\xEF\xBB\xBFtok");
  EXPECT_EQ(trim_secret_text("a\xEF\xBB\xBF"), "a\xEF\xBB\xBF");
  EXPECT_EQ(trim_secret_text("\xEF\xBB\xBF\n"), std::nullopt);
}

// From the table: the loose check refuses empty text, '/', '?', '#' and control bytes, and accepts
// non-ASCII text. A token id needs "jc_" followed by letters, digits, '_' or '-'. A node ref is
// hex digits of either case, 64 at most.
TEST(AdminPathSegments, LooseAndStrictChecks) {
  struct Case {
    std::string_view value;
    bool url_segment;
    bool token_id;
    bool node_ref;
  };
  // 64 and 65 characters sit on either side of the longest accepted node ref.
  const std::string hex64(64, 'a');
  const std::string hex65(65, 'F');
  const Case cases[] = {
      {"jc_", true, false, false},       {"jc-x", true, false, false},  {"jc_a.b", true, false, false},
      {"jc_a-B_9", true, true, false},   {"", false, false, false},     {hex64, true, false, true},
      {hex65, true, false, false},       {"ABCdef09", true, false, true}, {"alpha", true, false, false},
      {"a/b", false, false, false},      {"a?b", false, false, false},  {"a#b", false, false, false},
      {"a\x7f", false, false, false},    {"a\tb", false, false, false}, {"é ü", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value));
    auto loose = require_url_path_segment("node_id", c.value);
    EXPECT_EQ(loose.has_value(), c.url_segment);
    if (!loose) {
      // The loose check names the caller's field in its single error text.
      EXPECT_EQ(loose.error(), "node_id must be a non-empty URL path segment");
    }
    EXPECT_EQ(check_token_id_segment(c.value).has_value(), c.token_id);
    EXPECT_EQ(check_node_ref_segment(c.value).has_value(), c.node_ref);
  }
  EXPECT_EQ(check_token_id_segment("jc_").error().message(), "admin token_id path segment is invalid");
  EXPECT_EQ(check_node_ref_segment("zz").error().message(), "admin node_ref path segment is invalid");
  // Every occurrence of the placeholder is replaced, as the "/y/y" case shows.
  EXPECT_EQ(replace_path_placeholder(kMeshNodeRenameRoute, "{node_ref}", "ab12"), "/api/v1/mesh/nodes/ab12/rename");
  EXPECT_EQ(replace_path_placeholder("/{x}/{x}", "{x}", "y"), "/y/y");
}

// Bodies are compact JSON in a fixed member order, with null for an absent optional.
// 18446744073709551615 (2^64−1) and 4294967295 (2^32−1) must be printed digit for digit.
TEST(AdminBodies, CompactMembersInOrder) {
  api::IssueJoinRequest issue{std::nullopt, std::nullopt, 3600, 1, false, "pin"};
  EXPECT_EQ(serialize_issue_join_body(issue),
            R"({"roles":null,"label":null,"expires_in_secs":3600,"max_uses":1,"reusable":false,"trust_mode":"pin"})");
  issue.roles = std::vector<std::string>{"edge", "re\"lay"};
  issue.label = "office\n";
  issue.expires_in_secs = 18446744073709551615ull;
  issue.max_uses = 4294967295u;
  issue.reusable = true;
  EXPECT_EQ(serialize_issue_join_body(issue),
            R"({"roles":["edge","re\"lay"],"label":"office\n","expires_in_secs":18446744073709551615,)"
            R"("max_uses":4294967295,"reusable":true,"trust_mode":"pin"})");
  EXPECT_EQ(serialize_rename_node_body("n1"), R"({"node_name":"n1"})");
  EXPECT_EQ(serialize_reason_body(std::nullopt), R"({"reason":null})");
  EXPECT_EQ(serialize_reason_body("r"), R"({"reason":"r"})");
}

// Only a top-level object whose ok is the boolean true is accepted. A string "true", the number 1,
// an array and ok:false are refused. Trailing whitespace is allowed, but the stray x at column 13
// is a parse error.
TEST(AdminClientEnvelope, OnlyAnObjectWithOkTrueIsASuccess) {
  struct Case {
    std::string_view body;
    std::string_view error;  // empty: success
  };
  const Case cases[] = {
      {R"({"ok":true})", ""},
      {"{\"ok\":true,\"data\":{\"a\":1}} \r\n\t", ""},
      {R"({"ok":true} x)", "Admin response is not valid JSON: trailing characters at line 1 column 13"},
      {"{\n \"ok\":", "Admin response is not valid JSON: "},
      {R"({"ok":"true","data":1})", "Admin response was not successful"},
      {R"({"ok":1})", "Admin response was not successful"},
      {R"([{"ok":true}])", "Admin response was not successful"},
      {R"({"ok":false,"error":{"code":"x"}})", "Admin response was not successful"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.body));
    auto data = unwrap_admin_envelope(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(data.has_value()) << data.error();
    } else {
      ASSERT_FALSE(data.has_value());
      EXPECT_TRUE(data.error().starts_with(c.error)) << data.error();
    }
  }
  // With no data member, the unwrapped value is JSON null.
  EXPECT_EQ(unwrap_admin_envelope(R"({"ok":true})")->kind, formats::ValueKind::Null);
  auto incomplete = unwrap_admin_envelope("{\n \"ok\":");
  EXPECT_NE(incomplete.error().find("line 2"), std::string::npos) << incomplete.error();
}

// The stub replies in order, and parsed_requests returns the three requests the client sent.
TEST_F(AdminClient, SendsTheBearerTokenAndJsonBodiesOnly) {
  auto c = credentials();
  stub.reply_json(200, R"({"ok":true,"data":1})");
  EXPECT_EQ(get(c, std::string(kMeshStatusRoute)), R"({"ok":true,"data":1})");
  stub.reply_json(200, R"({"ok":true})");
  auto posted = rt.block_on(admin_api_post_json(c, "/api/v1/mesh/tokens/jc_x/revoke", serialize_reason_body("r")));
  ASSERT_TRUE(posted.has_value()) << posted.error().message();
  auto nodes = rt.block_on(admin_api_get_nodes(c, true));
  ASSERT_TRUE(nodes.has_value());

  auto requests = stub.parsed_requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/v1/mesh/status");
  // Header names are sent in lower case. A GET carries no content-type. Only the POST with a body
  // declares application/json.
  EXPECT_NE(requests[0].head.find("\r\nauthorization: Bearer secret"), std::string::npos);
  EXPECT_EQ(requests[0].head.find("content-type"), std::string::npos);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, R"({"reason":"r"})");
  EXPECT_NE(requests[1].head.find("\r\ncontent-type: application/json"), std::string::npos);
  // admin_api_get_nodes(c, true) adds full=true as a query string.
  EXPECT_EQ(requests[2].target, "/api/v1/mesh/nodes?full=true");
}

// The message is the status code and its reason phrase. The body follows after ": " only when it
// is not empty. An unknown code gets "<unknown status code>", and a byte that is not valid UTF-8
// becomes the replacement character.
TEST_F(AdminClient, NonSuccessAnswersKeepStatusAndBodyAndRedirectsAreNotFollowed) {
  struct Case {
    std::string reply;
    std::string error;
  };
  const Case cases[] = {
      {testing::stub_http_response(404, ""), "admin HTTP returned 404 Not Found"},
      {testing::stub_http_response(401, R"({"ok":false})"), R"(admin HTTP returned 401 Unauthorized: {"ok":false})"},
      {testing::stub_http_response(302, "", "location: /api/v1/elsewhere\r\n"), "admin HTTP returned 302 Found"},
      {testing::stub_http_response(599, "x"), "admin HTTP returned 599 <unknown status code>: x"},
      {testing::stub_http_response(503, "\xFF"), "admin HTTP returned 503 Service Unavailable: \xEF\xBF\xBD"},
  };
  auto c = credentials();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.error);
    stub.reply(k.reply);
    auto r = get(c, "/api/v1/mesh/nodes");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), AdminClientError::Kind::HttpStatus);
    EXPECT_EQ(r.error().message(), k.error);
  }
  for (const auto& request : stub.parsed_requests()) EXPECT_EQ(request.target, "/api/v1/mesh/nodes");
  // One connection per case, all to the same path, shows that the 302 reply was not followed.
  EXPECT_EQ(stub.connections(), std::size(cases));
}

// A token containing CR LF cannot be a header value. The request fails before any connection is
// made, so the stub counts zero.
TEST_F(AdminClient, TokenThatCannotBeAHeaderFailsBeforeAnythingIsSent) {
  auto r = get(credentials("tok\r\nX: y"), "/api/v1/mesh/status");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), AdminClientError::Kind::RequestFailed);
  EXPECT_TRUE(r.error().message().starts_with("admin HTTP request failed: ")) << r.error().message();
  EXPECT_EQ(stub.connections(), 0u);
}

TEST_F(AdminClient, RefusedConnectionAndTruncatedAnswerAreRequestFailures) {
  auto c = credentials();
  // The header promises 50 body bytes but far fewer arrive, so the exchange fails instead of
  // returning a partial body.
  stub.reply("HTTP/1.1 200 OK\r\ncontent-length: 50\r\n\r\n{\"ok\"");
  auto truncated = get(c, "/x");
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error().kind(), AdminClientError::Kind::RequestFailed);

  // The port comes from a stub destroyed at the end of the block, so the connect is refused and
  // the OS error text is kept.
  std::uint16_t closed_port = 0;
  {
    StubHttpServer gone;
    closed_port = gone.port();
  }
  c.port = closed_port;
  auto refused = get(c, "/x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "admin HTTP request failed: connect to 127.0.0.1:" + std::to_string(closed_port) +
                ": Connection refused (os error 111)");
}

// Time comes from a ManualClock, so the 5 s deadline is reached by advancing the clock rather than
// by waiting.
TEST_F(AdminClient, StalledServerFailsAtTheDeadline) {
  auto clock = std::make_shared<runtime::ManualClock>();
  auto c = credentials();
  c.clock = clock;
  stub.stall();
  // The request runs on the runtime's io context while the test thread moves the clock.
  auto pending = boost::asio::co_spawn(rt.io(), admin_api_get(c, "/api/v1/mesh/status"), boost::asio::use_future);
  while (stub.connections() == 0 || clock->sleepers() == 0) std::this_thread::sleep_for(1ms);
  // The test waits until the stub has a connection and the client sleeps on the clock, so the
  // advance cannot happen before the timer is set. At 4999 ms the request is still pending, and a
  // real 50 ms wait confirms it.
  clock->advance(4999ms);
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  // This 1 ms brings the total to exactly 5 s, which fires the timeout.
  clock->advance(1ms);
  auto r = pending.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "admin HTTP request failed: request timed out after 5s");
}

}  // namespace
}  // namespace trovane::admin::client
