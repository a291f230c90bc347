/*
 * Tests the mesh admin commands against a stub HTTP server that answers with queued replies and
 * records each request. The fixture gives each test a runtime, the stub, a temporary state
 * directory whose name holds a space, a cleared TROVANE_ADMIN_TOKEN, and an output sink that
 * gathers printed and note text into strings. The cases check the request each command sends and
 * how token sources reach the Authorization header. They also check what is printed for each
 * answer, how errors are wrapped, and how issue-join saves its code file and prints shell-quoted
 * follow-up commands.
 */
#include "cli/mesh_commands/admin_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "runtime/runtime.hpp"
#include "support/binary.hpp"
#include "support/env_guard.hpp"
#include "support/stub_http_server.hpp"

namespace trovane::cli::mesh_commands {
namespace {

namespace fs = std::filesystem;
using testing::StubHttpServer;

// Builds the success envelope around data, the shape the commands read their answers from.
std::string envelope(std::string_view data) { return std::string(R"({"ok":true,"data":)") + std::string(data) + "}"; }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct MeshAdminCommands : ::testing::Test {
  runtime::Runtime rt{1, 4};
  StubHttpServer stub;
  testing::TempDir dir;
  // The space in the name makes the printed commands show their shell quoting.
  fs::path state = dir.path() / "state dir";
  testing::EnvGuard env;
  std::string out;
  std::string err;
  // Printed text collects in out and notes collect in err, so tests compare each whole.
  MeshOutput output{[this](std::string_view t) { out += t; }, [this](std::string_view t) { err += t; }};

  // Clears the variable so a value from the caller's environment cannot supply a token.
  MeshAdminCommands() { env.unset("TROVANE_ADMIN_TOKEN"); }

  // Points the commands at the stub with token tok; json asks for the raw answer body instead of a
  // report.
  MeshAdminApiArgs api(bool json = false) {
    MeshAdminApiArgs a;
    a.admin_port = stub.port();
    a.admin_token = "tok";
    a.json = json;
    return a;
  }
  // Each request the stub has parsed, as method plus target.
  std::vector<std::string> targets() const {
    std::vector<std::string> t;
    for (const auto& r : stub.parsed_requests()) t.push_back(r.method + " " + r.target);
    return t;
  }
};

// status fetches the status and then the node list. Fields missing from the answer print as
// unknown or <unknown>. The peer table gains a row marked this, built from the status fields.
TEST_F(MeshAdminCommands, StatusPrintsTheReportAndThenThePeerTable) {
  stub.reply_json(200, envelope(R"({"enabled":true,"node_name":"hub","node_id_short":"ab12","roles":["control"]})"));
  stub.reply_json(200, envelope(R"({"nodes":[]})"));
  ASSERT_TRUE(run_mesh_status({api()}, state, output).has_value());
  EXPECT_EQ(out,
            "Overview\n  State: enabled\n  Node: hub (ab12)\n  Roles: control\n  Role mode: unknown\n"
            "  Domain: <unknown>\n  Peers: 0\n  Ready: false\n"
            "\nPeers\nMESH-IP  NODE-ID  NODE-NAME  ROLES    LAST-SEEN  STATE  CAPABILITIES\n"
            "-        ab12     hub        control  -          this   <unknown>\n");
  EXPECT_EQ(err, "");
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /api/v1/mesh/status", "GET /api/v1/mesh/nodes"}));
}

// A failed or malformed node list does not fail the command. The overview is still printed, and
// the reason goes to err as a note that includes the HTTP status and body text.
TEST_F(MeshAdminCommands, StatusWithAFailingPeerListPrintsTheReportAndANote) {
  stub.reply_json(200, envelope("{}"));
  stub.reply_json(500, "boom");
  ASSERT_TRUE(run_mesh_status({api()}, state, output).has_value());
  EXPECT_TRUE(out.starts_with("Overview\n")) << out;
  EXPECT_EQ(err, "Note: failed to fetch peer list (admin HTTP returned 500 Internal Server Error: boom)\n");

  out.clear();
  err.clear();
  stub.reply_json(200, envelope("{}"));
  stub.reply_json(200, envelope(R"({"nodes":7})"));
  ASSERT_TRUE(run_mesh_status({api()}, state, output).has_value());
  EXPECT_EQ(err, "Note: failed to render peer table: Admin response missing data.nodes\n");
}

// With json set, the first answer's body is printed as received, even when it is not a success
// envelope. No node list is fetched, so the stub sees one connection.
TEST_F(MeshAdminCommands, JsonPrintsTheBodyUnchangedAfterOneRequest) {
  const std::string body = R"({"ok":false,"odd":[1, 2]})";  // not even a success envelope
  stub.reply_json(200, body);
  ASSERT_TRUE(run_mesh_status({api(true)}, state, output).has_value());
  EXPECT_EQ(out, body + "\n");
  EXPECT_EQ(stub.connections(), 1u);
}

TEST_F(MeshAdminCommands, EveryCommandWrapsItsRequestErrors) {
  struct Case {
    std::string_view wrapper;
    std::function<CommandStatus(MeshAdminCommands&)> run;
  };
  // Each command puts its own prefix before the request error. A 404 with an empty body names the
  // status with no body text after it, unlike the 500 with boom above.
  const Case cases[] = {
      {"Mesh status failed: ", [](auto& t) { return run_mesh_status({t.api()}, t.state, t.output); }},
      {"Mesh nodes failed: ", [](auto& t) { return run_mesh_nodes({t.api(), true}, t.state, t.output); }},
      {"Mesh tokens failed: ", [](auto& t) { return run_mesh_tokens({t.api()}, t.state, t.output); }},
      {"Mesh issue-join failed: ",
       [](auto& t) {
         // Fields in order are API args, label, roles, lifetime in seconds, max uses, reusable,
         // trust mode and output path, matching the request body checked in the file-writing test
         // below.
         MeshIssueJoinCommand c{t.api(), {}, {}, 3600, 1, false, "pin", fs::path("-")};
         return run_mesh_issue_join(c, t.state, t.output);
       }},
      {"Mesh token revoke failed: ",
       [](auto& t) { return run_mesh_token_revoke({t.api(), "jc_x", {}}, t.state, t.output); }},
      {"Mesh node disable failed: ",
       [](auto& t) { return run_mesh_node_disable({t.api(), "ab", {}}, t.state, t.output); }},
      {"Mesh node remove failed: ",
       [](auto& t) { return run_mesh_node_remove({t.api(), "ab", {}}, t.state, t.output); }},
      {"Mesh node rename failed: ",
       [](auto& t) { return run_mesh_node_rename({t.api(), "ab", "n"}, t.state, t.output); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.wrapper));
    stub.reply_json(404, "");
    // Status stops at its failed first request, so one queued 404 serves each case.
    auto r = c.run(*this);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), std::string(c.wrapper) + "admin HTTP returned 404 Not Found");
    EXPECT_EQ(out, "");
  }
}

// Ids are checked in two stages around the token lookup. An empty id or one with a slash fails
// before any token is needed, while alpha passes that stage and fails on the missing token. With a
// token, the stricter check rejects alpha as a node_ref and jc_ as a token_id, under the command's
// prefix. No connection is made at any point.
TEST_F(MeshAdminCommands, IdsAreCheckedLooselyBeforeCredentialsAndStrictlyAfter) {
  MeshAdminApiArgs no_token;
  no_token.admin_port = stub.port();
  EXPECT_EQ(run_mesh_node_disable({no_token, "a/b", {}}, state, output).error(),
            "node_id must be a non-empty URL path segment");
  EXPECT_EQ(run_mesh_token_revoke({no_token, "", {}}, state, output).error(),
            "token_id must be a non-empty URL path segment");
  EXPECT_EQ(run_mesh_node_rename({no_token, "alpha", "x"}, state, output).error(),
            "admin token is required; pass --admin-token, --admin-token-file, or set TROVANE_ADMIN_TOKEN");
  EXPECT_EQ(run_mesh_node_rename({api(), "alpha", "x"}, state, output).error(),
            "Mesh node rename failed: admin node_ref path segment is invalid");
  EXPECT_EQ(run_mesh_token_revoke({api(), "jc_", {}}, state, output).error(),
            "Mesh token revoke failed: admin token_id path segment is invalid");
  EXPECT_EQ(stub.connections(), 0u);
}

TEST_F(MeshAdminCommands, TokenSourcesReachTheAuthorizationHeader) {
  // admin.token starts with extra bytes and a space, and the token file is wrapped in blank space.
  // The headers checked below show both trimmed to the bare token.
  fs::create_directories(state);
  std::ofstream(state / "admin.token") << "\xEF\xBB\xBF state-token\n";
  std::ofstream(dir.path() / "flag.token") << "\n file-token \n";
  struct Case {
    std::string name;
    std::optional<std::string> flag;
    std::optional<fs::path> file;
    std::string header;
  };
  // admin.token exists during all three cases, so the flag and the token file each take precedence
  // over it.
  const Case cases[] = {
      {"flag", "flag-token", std::nullopt, "Bearer flag-token"},
      {"token file", std::nullopt, dir.path() / "flag.token", "Bearer file-token"},
      {"admin.token in the state directory", std::nullopt, std::nullopt, "Bearer state-token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MeshAdminApiArgs a = api();
    a.admin_token = c.flag;
    a.admin_token_file = c.file;
    stub.reply_json(200, envelope(R"({"tokens":[]})"));
    ASSERT_TRUE(run_mesh_tokens({a}, state, output).has_value());
    // Appending CRLF lets the last header line match too; the search expects a lowercase header
    // name.
    EXPECT_NE((stub.parsed_requests().back().head + "\r\n").find("authorization: " + c.header + "\r\n"), std::string::npos);
  }
  // With no flag, no file and no admin.token, the environment variable supplies the token,
  // trimmed.
  fs::remove(state / "admin.token");
  env.set("TROVANE_ADMIN_TOKEN", " env-token ");
  MeshAdminApiArgs a = api();
  a.admin_token.reset();
  ASSERT_TRUE(run_mesh_tokens({a}, state, output).has_value());
  EXPECT_NE((stub.parsed_requests().back().head + "\r\n").find("authorization: Bearer env-token\r\n"), std::string::npos);
  // An empty token list prints the same line on each of the four runs.
  EXPECT_EQ(out, "No dynamic join tokens.\nNo dynamic join tokens.\nNo dynamic join tokens.\nNo dynamic join tokens.\n");
}

TEST_F(MeshAdminCommands, TokenRevokePostsTheReasonAndPrintsTheAnswer) {
  // The reason is sent as JSON, and the answer's revoked_reason is printed on its own line.
  stub.reply_json(200, envelope(R"({"token_id":"jc_x","revoked_at_unix_seconds":5,"revoked_reason":"r"})"));
  ASSERT_TRUE(run_mesh_token_revoke({api(), "jc_x", "r"}, state, output).has_value());
  auto request = stub.parsed_requests().at(0);
  EXPECT_EQ(request.method + " " + request.target, "POST /api/v1/mesh/tokens/jc_x/revoke");
  EXPECT_EQ(request.body, R"({"reason":"r"})");
  EXPECT_EQ(out, "Revoked token: jc_x\nreason: r\n");

  out.clear();
  stub.reply_json(200, envelope("{}"));
  // With no reason given, null is sent. An empty answer prints only the Revoked line, using the
  // requested id.
  ASSERT_TRUE(run_mesh_token_revoke({api(), "jc_y", {}}, state, output).has_value());
  EXPECT_EQ(stub.parsed_requests().at(1).body, R"({"reason":null})");
  EXPECT_EQ(out, "Revoked token: jc_y\n");
}

TEST_F(MeshAdminCommands, NodeMutationsPrintTheirLinesAndConvergence) {
  struct Case {
    std::string name;
    std::string answer;
    std::function<CommandStatus(MeshAdminCommands&)> run;
    std::string target;
    std::string body;
    std::string printed;  // or the error
    bool ok = true;
  };
  // The id goes into the path as typed, so ABcd keeps its case, while the printed name prefers
  // node_id_short and falls back to the id. A negative epoch line is left out, and remove without
  // control_converged is an error. A changed value that is not the boolean false counts as a
  // change, with ? for the missing old name. The sync-node-name hint follows every rename.
  const Case cases[] = {
      {"disable",
       R"({"node_id":"abcd","node_id_short":"abcd12","control_converged":true,"relay_convergence":"bounded_delay","peer_map_epoch":7})",
       [](auto& t) { return run_mesh_node_disable({t.api(), "ABcd", "lost laptop"}, t.state, t.output); },
       "POST /api/v1/mesh/nodes/ABcd/disable", R"({"reason":"lost laptop"})",
       "Disabled node: abcd12\npeer_map_epoch: 7\ncontrol_converged: true\nrelay_convergence: bounded_delay\n"},
      {"disable without short id or epoch", R"({"control_converged":false,"relay_convergence":"x","peer_map_epoch":-1})",
       [](auto& t) { return run_mesh_node_disable({t.api(), "ab", {}}, t.state, t.output); },
       "POST /api/v1/mesh/nodes/ab/disable", R"({"reason":null})",
       "Disabled node: ab\ncontrol_converged: false\nrelay_convergence: x\n"},
      {"remove",
       R"({"node_id_short":"ab","released_node_name":"n1","released_mesh_ip":"10.0.0.2","peer_map_epoch":3,"control_converged":true,"relay_convergence":"bounded_delay"})",
       [](auto& t) { return run_mesh_node_remove({t.api(), "ab", {}}, t.state, t.output); },
       "POST /api/v1/mesh/nodes/ab/remove", R"({"reason":null})",
       "Removed node: ab\nreleased_node_name: n1\nreleased_mesh_ip: 10.0.0.2\npeer_map_epoch: 3\n"
       "control_converged: true\nrelay_convergence: bounded_delay\n"},
      {"remove without convergence fails after its lines", R"({"node_id_short":"ab"})",
       [](auto& t) { return run_mesh_node_remove({t.api(), "ab", {}}, t.state, t.output); },
       "POST /api/v1/mesh/nodes/ab/remove", R"({"reason":null})", "Admin response missing data.control_converged",
       false},
      {"rename", R"({"node_id_short":"ab","old_node_name":"a","node_name":"b","changed":true,"peer_map_epoch":4})",
       [](auto& t) { return run_mesh_node_rename({t.api(), "ab", "b"}, t.state, t.output); },
       "POST /api/v1/mesh/nodes/ab/rename", R"({"node_name":"b"})",
       "Renamed node ab: a -> b\npeer_map_epoch: 4\nClients still holding the old name in [mesh].node_name keep "
       "working; run `trovane mesh sync-node-name` on them to update the config.\n"},
      {"rename that changed nothing", R"({"changed":false})",
       [](auto& t) { return run_mesh_node_rename({t.api(), "ab", "b"}, t.state, t.output); },
       "POST /api/v1/mesh/nodes/ab/rename", R"({"node_name":"b"})",
       "Node ab already uses that name; nothing changed\nClients still holding the old name in [mesh].node_name keep "
       "working; run `trovane mesh sync-node-name` on them to update the config.\n"},
      {"rename with a mistyped changed flag", R"({"changed":"false"})",
       [](auto& t) { return run_mesh_node_rename({t.api(), "ab", "b"}, t.state, t.output); },
       "POST /api/v1/mesh/nodes/ab/rename", R"({"node_name":"b"})",
       "Renamed node ab: ? -> b\nClients still holding the old name in [mesh].node_name keep working; run `trovane "
       "mesh sync-node-name` on them to update the config.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out.clear();
    stub.reply_json(200, envelope(c.answer));
    auto r = c.run(*this);
    // Each command sends one request, so the last one recorded is its own.
    auto request = stub.parsed_requests().back();
    EXPECT_EQ(request.method + " " + request.target, c.target);
    EXPECT_EQ(request.body, c.body);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(out, c.printed);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.printed);
    }
  }
}

// The token id holds an apostrophe, so the printed revoke commands must end and reopen their
// single quotes around it.
constexpr std::string_view kIssued =
    R"({"join_code":"qmesh1_code","token_id":"jc_it's","expires_at_unix_seconds":1700003600,"roles":["edge","gateway"]})";

TEST_F(MeshAdminCommands, IssueJoinWritesTheCodeFileAndPrintsQuotedCommands) {
  stub.reply_json(200, envelope(kIssued));
  // The label becomes the file name stem, with its space turned into an underscore and digits
  // after it.
  MeshIssueJoinCommand c{api(), "Office VPN", std::vector<std::string>{"edge", "gateway"}, 60, 2, true, "pin", {}};
  ASSERT_TRUE(run_mesh_issue_join(c, state, output).has_value());
  // Request fields go in this fixed order, with the given roles and label.
  EXPECT_EQ(stub.parsed_requests().at(0).body,
            R"({"roles":["edge","gateway"],"label":"Office VPN","expires_in_secs":60,"max_uses":2,"reusable":true,"trust_mode":"pin"})");

  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(state / "codes")) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex(R"(Office_VPN-\d+\.qmesh)")));
  EXPECT_EQ(read_file(files[0]), "qmesh1_code");
  struct stat meta {};
  ASSERT_EQ(::stat(files[0].c_str(), &meta), 0);
  // The saved code file is readable and writable by its owner only.
  EXPECT_EQ(meta.st_mode & 0777, 0600u);

  const std::string file = files[0].string();
  // Paths and ids in printed commands are single-quoted. A quote inside is written as a closing
  // quote, a double-quoted quote, then a reopening quote.
  const std::string quoted_state = "'" + state.string() + "'";
  const std::string revoke = "trovane --state-dir " + quoted_state + " mesh token revoke 'jc_it'\"'\"'s' --admin-port " +
                             std::to_string(stub.port());
  EXPECT_EQ(out, "Generated join-code:\n"
                 "  File:      " + file + "\n"
                 "  Roles:     edge,gateway\n"
                 "  Expires:   unix_seconds=1700003600\n"
                 "  Token ID:  jc_it's\n"
                 "\n"
                 "Stage the join-code as the target login user:\n"
                 "  ssh user@target 'install -d -m 700 ~/.trovane-import'\n"
                 "  scp '" + file + "' user@target:~/.trovane-import/join-code.qmesh\n"
                 "\n"
                 "On the target, install it into root-owned managed state before using sudo:\n"
                 "  sudo install -d -m 700 /var/lib/trovane/import\n"
                 "  sudo install -m 600 \"$HOME/.trovane-import/join-code.qmesh\" /var/lib/trovane/import/join-code.qmesh\n"
                 "  sudo trovane --state-dir /var/lib/trovane mesh up --join-code-file "
                 "/var/lib/trovane/import/join-code.qmesh --node-name <name>\n"
                 "\n"
                 "Revoke if compromised (reuse the same Admin credential source):\n"
                 "  " + revoke + "\n");
}

TEST_F(MeshAdminCommands, IssueJoinToStandardOutputPrintsFiveLinesAndWritesNothing) {
  // Writing to - prints five key lines and creates no state directory. A missing token_id prints
  // <unknown>, a negative expiry prints 0, and missing roles print -.
  stub.reply_json(200, envelope(R"({"join_code":"qmesh1_code","expires_at_unix_seconds":-4})"));
  MeshIssueJoinCommand c{api(), {}, {}, 3600, 1, false, "pin", fs::path("-")};
  ASSERT_TRUE(run_mesh_issue_join(c, state, output).has_value());
  EXPECT_EQ(out, "join_code: qmesh1_code\ntoken_id: <unknown>\nexpires_at_unix_seconds: 0\nroles: -\nrevoke: trovane "
                 "--state-dir '" + state.string() + "' mesh token revoke '<unknown>' --admin-port " +
                     std::to_string(stub.port()) + "\n");
  EXPECT_FALSE(fs::exists(state));
  // Options left unset are sent as JSON null.
  EXPECT_EQ(stub.parsed_requests().at(0).body,
            R"({"roles":null,"label":null,"expires_in_secs":3600,"max_uses":1,"reusable":false,"trust_mode":"pin"})");

  out.clear();
  stub.reply_json(200, envelope(kIssued));
  // In json mode the answer is printed as received, and the requested file is not written.
  MeshIssueJoinCommand json{api(true), {}, {}, 3600, 1, false, "pin", dir.path() / "code.qmesh"};
  ASSERT_TRUE(run_mesh_issue_join(json, state, output).has_value());
  EXPECT_EQ(out, envelope(kIssued) + "\n");
  EXPECT_FALSE(fs::exists(dir.path() / "code.qmesh"));
}

// The output path is checked before any request, so an existing file stops the command with no
// connection and keeps its content.
TEST_F(MeshAdminCommands, IssueJoinRefusesAnExistingFileBeforeTheRequest) {
  std::ofstream(dir.path() / "taken.qmesh") << "old";
  MeshIssueJoinCommand c{api(), {}, {}, 3600, 1, false, "pin", dir.path() / "taken.qmesh"};
  auto r = run_mesh_issue_join(c, state, output);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (dir.path() / "taken.qmesh").string() + " already exists");
  EXPECT_EQ(stub.connections(), 0u);
  EXPECT_EQ(read_file(dir.path() / "taken.qmesh"), "old");
}

TEST_F(MeshAdminCommands, IssueJoinThatCannotSaveTheCodeStillNamesTheIssuedToken) {
  const fs::path target = dir.path() / "code.qmesh";
  // Another writer takes the file while the request is on its way.
  stub.on_request([&] { std::ofstream(target) << "theirs"; });
  // The file appears after the early check has passed, so the save fails without overwriting it.
  // Since the token was already issued, err names it with a ready revoke command, and out stays
  // empty.
  stub.reply_json(200, envelope(kIssued));
  MeshIssueJoinCommand c{api(), {}, {}, 3600, 1, false, "pin", target};
  auto r = run_mesh_issue_join(c, state, output);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), target.string() + " already exists");
  EXPECT_EQ(read_file(target), "theirs");
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "Note: join token jc_it's was issued but its join-code was not saved; revoke it with: trovane "
                 "--state-dir '" + state.string() + "' mesh token revoke 'jc_it'\"'\"'s' --admin-port " +
                     std::to_string(stub.port()) + "\n");
}

TEST_F(MeshAdminCommands, IssueJoinAnswerWithoutACodeIsAnError) {
  // A success answer without join_code is an error, and nothing is printed.
  stub.reply_json(200, envelope(R"({"token_id":"jc_a"})"));
  MeshIssueJoinCommand c{api(), {}, {}, 3600, 1, false, "pin", fs::path("-")};
  EXPECT_EQ(run_mesh_issue_join(c, state, output).error(), "Admin response missing data.join_code");
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace trovane::cli::mesh_commands
