// Administration of a live mesh: a server bootstrapped by `mesh init-server` and started, test
// nodes joined through its control listener, and the `mesh` commands and the Admin API changing
// what those nodes see.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "commons/crypto/node_id.hpp"
#include "e2e/mesh_instance_support.hpp"
#include "mesh/identity/join_code.hpp"
#include "support/file_contents.hpp"

namespace trovane::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

std::string short_id(const ControlTestNode& node) { return commons::crypto::node_id_short_hex(node.node_id()); }

std::string full_id(const ControlTestNode& node) { return commons::crypto::node_id_hex(node.node_id()); }

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The value after "NAME: " on the line that starts so.
std::string field_line(const std::string& text, std::string_view name) {
  for (const auto& line : split_lines(text)) {
    if (line.starts_with(std::string(name) + ": ")) return line.substr(name.size() + 2);
  }
  return {};
}

// The body a `--json` command printed: one line, the server's envelope.
json printed_json(const RunResult& r) {
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  auto doc = json::parse(r.out, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << r.out;
  EXPECT_EQ(doc["ok"], true) << r.out;
  return doc["data"];
}

// True when the control closes the node's connection; what it sent before is skipped.
bool session_dropped(ControlTestNode& node) {
  for (int i = 0; i < 64; ++i) {
    auto message = node.next();
    if (!message) return message.error().kind == NodeReadError::Kind::Closed;
  }
  return false;
}

struct SnapshotSeen {
  bool acl = false;
  std::uint64_t epoch = 0;  // the ACL's policy epoch, the peer map's own epoch
  std::uint64_t batch = 0;
  std::vector<std::string> peers;  // peer maps: the names in it, sorted
};

// The node's ACL and peer-map snapshots in the order they arrive, other messages skipped, up to
// the first peer map of at least `epoch` (within a bounded number of messages).
std::expected<std::vector<SnapshotSeen>, std::string> snapshots_until(ControlTestNode& node, std::uint64_t epoch) {
  std::vector<SnapshotSeen> seen;
  for (int read = 0; read < 256; ++read) {
    auto message = node.next();
    if (!message) return std::unexpected(message.error().message());
    if (const auto* acl = std::get_if<wire::AclSnapshot>(&message->body)) {
      seen.push_back({true, acl->acl_policy_epoch, acl->snapshot_batch_id, {}});
    } else if (const auto* map = std::get_if<wire::PeerMapSnapshot>(&message->body)) {
      SnapshotSeen entry{false, map->peer_map_epoch, map->snapshot_batch_id, {}};
      for (const auto& peer : map->peers) entry.peers.push_back(peer.node_name);
      std::sort(entry.peers.begin(), entry.peers.end());
      seen.push_back(std::move(entry));
      if (map->peer_map_epoch >= epoch) return seen;
    }
  }
  return std::unexpected(fmt::format("no peer map of epoch {} among 256 messages", epoch));
}

// The last snapshot seen must be the peer map of `epoch`, right after the ACL of its batch.
void expect_acl_then_peer_map(const std::vector<SnapshotSeen>& seen, std::uint64_t epoch) {
  ASSERT_GE(seen.size(), 2u);
  const SnapshotSeen& map = seen.back();
  const SnapshotSeen& acl = seen[seen.size() - 2];
  EXPECT_FALSE(map.acl);
  EXPECT_EQ(map.epoch, epoch);
  EXPECT_TRUE(acl.acl) << "the peer map of epoch " << epoch << " came without its ACL before it";
  EXPECT_EQ(acl.batch, map.batch);
}

// A running server from init-server with test nodes joined through its control listener.
class LiveMesh : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(inst_.init.exit_status, 0) << inst_.init.err;
    // An ACL policy whose group names a node, so that renames can meet it.
    spit(inst_.config, slurp(inst_.config) +
                           "\n[mesh.groups]\nops = [\"node-c\"]\n\n[[mesh.acl]]\nfrom = [\"group:ops\"]\n"
                           "to = [\"vps1\"]\nprotocol = [\"tcp\"]\n");
    service_ = inst_.start();
    ASSERT_TRUE(service_->wait_for_message("mesh supervisor started", 30s)) << service_->err();
  }
  void TearDown() override {
    if (!service_) return;
    service_->signal(SIGTERM);
    EXPECT_EQ(service_->wait_exit(), 0) << service_->err();
  }

  // Joins a node with `code` (a code issued over the Admin API when empty).
  JoinedNode join(std::uint32_t seed, std::string name, std::string code = {}) {
    if (code.empty()) code = issue_join_code(inst_.admin_port, inst_.admin_token);
    auto joined = join_with_code(inst_.control_port, code, seed, std::move(name));
    EXPECT_TRUE(joined) << joined.error();
    if (!joined) return {};
    return std::move(*joined);
  }

  AdminAnswer post(std::string_view target, std::string_view body = {}) const {
    return admin_request(inst_.admin_port, "POST", target, inst_.admin_token, body);
  }

  // The audit lines of the mutating requests, once the service has written them all.
  std::vector<json> mutation_audit() {
    service_->signal(SIGTERM);
    EXPECT_EQ(service_->wait_exit(), 0) << service_->err();
    auto lines = all_logged_fields(*service_, "admin mutating request completed");
    service_.reset();
    return lines;
  }

  InitServerInstance inst_;
  std::unique_ptr<ServiceProcess> service_;
};

using MeshAdministrationBinary = LiveMesh;

TEST_F(MeshAdministrationBinary, StatusNodesAndTokensShowTheJoinedNodes) {
  // One node joins with init-server's bootstrap code, one with a code `issue-join` printed.
  JoinedNode a = join(1, "node-a", inst_.bootstrap_code);
  ASSERT_TRUE(a.node);
  auto issued = inst_.mesh({"issue-join", "--output-file", "-"});
  ASSERT_EQ(issued.exit_status, 0) << issued.err;
  JoinedNode b = join(2, "node-b", field_line(issued.out, "join_code"));
  ASSERT_TRUE(b.node);
  const std::string token_id = field_line(issued.out, "token_id");

  auto status = inst_.mesh({"status"});
  ASSERT_EQ(status.exit_status, 0) << status.err;
  EXPECT_EQ(status.err, "");
  const auto peers_at = status.out.find("\nPeers\nMESH-IP ");
  ASSERT_NE(peers_at, std::string::npos) << status.out;
  const auto rows = split_lines(status.out.substr(peers_at + 7));
  ASSERT_EQ(rows.size(), 4u) << status.out;  // the header, this server first, then the nodes
  EXPECT_NE(rows[1].find("vps1"), std::string::npos) << status.out;
  EXPECT_NE(rows[1].find(" this "), std::string::npos) << status.out;
  for (const JoinedNode* node : {&a, &b}) {
    const std::string row_start = short_id(*node->node) + "  " + (node == &a ? "node-a" : "node-b");
    const auto row = std::find_if(rows.begin(), rows.end(),
                                  [&](const std::string& r) { return r.find(row_start) != std::string::npos; });
    ASSERT_NE(row, rows.end()) << status.out;
    EXPECT_NE(row->find(" online "), std::string::npos) << *row;
  }
  EXPECT_NE(status.out.find("\n  Peers: 2\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("sessions=2 nodes=2/2"), std::string::npos) << status.out;

  auto status_json = printed_json(inst_.mesh({"status"}, true));
  EXPECT_EQ(status_json["node_name"], "vps1");

  auto nodes = inst_.mesh({"nodes"});
  ASSERT_EQ(nodes.exit_status, 0) << nodes.err;
  auto node_rows = split_lines(nodes.out);
  ASSERT_EQ(node_rows.size(), 3u) << nodes.out;
  EXPECT_TRUE(node_rows[0].starts_with("MESH-IP ")) << nodes.out;
  EXPECT_NE(nodes.out.find(short_id(*a.node) + "  node-a "), std::string::npos) << nodes.out;
  EXPECT_NE(nodes.out.find(short_id(*b.node) + "  node-b "), std::string::npos) << nodes.out;
  auto full = inst_.mesh({"nodes", "--full"});
  ASSERT_EQ(full.exit_status, 0) << full.err;
  EXPECT_NE(full.out.find(full_id(*a.node) + "  node-a"), std::string::npos) << full.out;
  EXPECT_NE(full.out.find(full_id(*b.node) + "  node-b"), std::string::npos) << full.out;

  for (bool with_full : {false, true}) {
    std::vector<std::string> args = {"nodes"};
    if (with_full) args.push_back("--full");
    auto listed = printed_json(inst_.mesh(args, true))["nodes"];
    ASSERT_EQ(listed.size(), 2u) << listed;
    std::set<std::string> names;
    for (const auto& node : listed) {
      names.insert(node["node_name"].get<std::string>());
      EXPECT_EQ(node.contains("node_id"), with_full) << node;
      EXPECT_EQ(node["online"], true) << node;
    }
    EXPECT_EQ(names, (std::set<std::string>{"node-a", "node-b"}));
  }

  // The bootstrap token lives in the configuration; only the issued one is listed, used once.
  auto tokens = inst_.mesh({"tokens"});
  ASSERT_EQ(tokens.exit_status, 0) << tokens.err;
  EXPECT_EQ(tokens.out, token_id + "  label=-  roles=edge  uses=1/1  revoked=false\n");
  auto tokens_json = printed_json(inst_.mesh({"tokens"}, true))["tokens"];
  ASSERT_EQ(tokens_json.size(), 1u) << tokens_json;
  EXPECT_EQ(tokens_json[0]["token_id"], token_id);
  EXPECT_EQ(tokens_json[0]["use_count"], 1);
}


std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) out.push_back(entry.path());
  return out;
}

TEST_F(MeshAdministrationBinary, IssueJoinWritesACodeThatJoinsAndRevokeRetiresItsToken) {
  const fs::path codes = inst_.state / "codes";
  auto issued = inst_.mesh({"issue-join", "--label", "laptop one"});
  ASSERT_EQ(issued.exit_status, 0) << issued.err;
  auto written = files_in(codes);
  ASSERT_EQ(written.size(), 1u);
  const fs::path file = written[0];
  EXPECT_TRUE(file.filename().string().starts_with("laptop_one-")) << file;
  EXPECT_EQ(file.extension(), ".qmesh");
  EXPECT_EQ(mode_of(file), 0600);
  const std::string code = slurp(file);
  EXPECT_TRUE(code.starts_with("qmesh1_")) << code;
  EXPECT_EQ(code.find('\n'), std::string::npos);
  const auto lines = split_lines(issued.out);
  ASSERT_EQ(lines.size(), 17u) << issued.out;
  EXPECT_EQ(lines[0], "Generated join-code:");
  EXPECT_EQ(lines[1], "  File:      " + fs::canonical(file).string());
  EXPECT_EQ(lines[2], "  Roles:     edge");
  const std::string token_id = lines[4].substr(lines[4].find_last_of(' ') + 1);
  EXPECT_TRUE(token_id.starts_with("jc_")) << issued.out;
  EXPECT_EQ(lines[16], fmt::format("  trovane --state-dir '{}' mesh token revoke '{}' --admin-port {}",
                                   inst_.state.string(), token_id, inst_.admin_port));

  // The code pins the certificates the server serves, as the bootstrap code does, and admits a node.
  auto payload = mesh::identity::decode_join_code(code);
  auto bootstrap = mesh::identity::decode_join_code(inst_.bootstrap_code);
  ASSERT_TRUE(payload && bootstrap);
  EXPECT_EQ(payload->token_id, token_id);
  EXPECT_EQ(payload->trust.control_cert_sha256, bootstrap->trust.control_cert_sha256);
  EXPECT_EQ(payload->trust.relay_cert_sha256, bootstrap->trust.relay_cert_sha256);
  EXPECT_EQ(lines[3], fmt::format("  Expires:   unix_seconds={}", payload->expires_at_unix_seconds));
  JoinedNode a = join(1, "node-a", code);
  ASSERT_TRUE(a.node);
  auto decoded = run_trovane({"mesh", "decode-join", "--join-code-file", file.string()});
  ASSERT_EQ(decoded.exit_status, 0) << decoded.err;
  auto decoded_json = json::parse(decoded.out);
  EXPECT_EQ(decoded_json["token"], "<redacted>");
  EXPECT_EQ(decoded_json["token_id"], token_id);
  EXPECT_EQ(decoded_json["trust"]["control_cert_sha256"], *payload->trust.control_cert_sha256);

  // In JSON mode the answer is printed as it came and no file is written.
  auto reusable = printed_json(inst_.mesh({"issue-join", "--reusable", "--max-uses", "3", "--roles", "edge"}, true));
  EXPECT_EQ(files_in(codes).size(), 1u);
  const std::string reusable_id = reusable["token_id"];
  const std::string reusable_code = reusable["join_code"];

  auto revoked = inst_.mesh({"token", "revoke", reusable_id, "--reason", "r"});
  ASSERT_EQ(revoked.exit_status, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "Revoked token: " + reusable_id + "\nreason: r\n");
  // Revoking again answers the record as it stands: the first reason stays.
  auto again = printed_json(inst_.mesh({"token", "revoke", reusable_id, "--reason", "other"}, true));
  EXPECT_EQ(again["token_id"], reusable_id);
  EXPECT_EQ(again["revoked_reason"], "r");

  auto tokens = inst_.mesh({"tokens"});
  ASSERT_EQ(tokens.exit_status, 0) << tokens.err;
  EXPECT_NE(tokens.out.find(token_id + "  label=laptop one  roles=edge  uses=1/1  revoked=false\n"), std::string::npos)
      << tokens.out;
  EXPECT_NE(tokens.out.find(reusable_id + "  label=-  roles=edge  uses=0/3  revoked=true\n"), std::string::npos)
      << tokens.out;

  // A revoked token admits nobody, and neither does a used single-use one.
  for (const std::string& spent : {reusable_code, code}) {
    auto refused = join_with_code(inst_.control_port, spent, 7, "node-x");
    EXPECT_FALSE(refused) << "a node joined with a retired code";
  }

  struct Failure {
    std::vector<std::string> args;
    std::string starts;
  };
  const Failure failures[] = {
      {{"token", "revoke", "jc_x", "--reason", "r"}, "Mesh token revoke failed: admin HTTP returned 404 Not Found"},
      {{"issue-join", "--expires-in-secs", "604801", "--output-file", "-"},
       "Mesh issue-join failed: admin HTTP returned 400 Bad Request"},
      {{"issue-join", "--max-uses", "2", "--output-file", "-"},
       "Mesh issue-join failed: admin HTTP returned 400 Bad Request"},
  };
  for (const Failure& f : failures) {
    for (bool json_mode : {false, true}) {
      SCOPED_TRACE(f.args[0] + (json_mode ? " --json" : ""));
      auto r = inst_.mesh(f.args, json_mode);
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(r.err.starts_with(f.starts)) << r.err;
    }
  }
  EXPECT_EQ(files_in(codes).size(), 1u);

  // The server never logs a token it issued or admitted.
  for (const std::string& secret : {payload->token, mesh::identity::decode_join_code(reusable_code)->token}) {
    EXPECT_EQ(service_->out().find(secret), std::string::npos);
    EXPECT_EQ(service_->err().find(secret), std::string::npos);
  }

  // One audit line for every answer, refusals included.
  std::vector<std::string> audit;
  for (const json& line : mutation_audit()) {
    audit.push_back(fmt::format("{} {} {} {}", line["action"].get<std::string>(), line["target"].get<std::string>(),
                                line["status"].get<int>(), line["code"].get<std::string>()));
  }
  std::vector<std::string> expected = {
      fmt::format("mesh.issue_join {} 201 ok", token_id),
      fmt::format("mesh.issue_join {} 201 ok", reusable_id),
      fmt::format("mesh.revoke_token {} 200 ok", reusable_id),
      fmt::format("mesh.revoke_token {} 200 ok", reusable_id),
  };
  for (int i = 0; i < 2; ++i) expected.push_back("mesh.revoke_token jc_x 404 not_found");
  for (int i = 0; i < 4; ++i) expected.push_back("mesh.issue_join join_code 400 bad_request");
  EXPECT_EQ(audit, expected);
}

// The last node to join watches: it has had one snapshot pair so far, and the two changes it
// watches stay within its session's flush allowance, so nothing here waits for a refill.
TEST_F(MeshAdministrationBinary, NodeCommandsChangeTheLiveMesh) {
  JoinedNode a = join(1, "node-a");
  JoinedNode b = join(2, "node-b");
  JoinedNode c = join(3, "node-c");
  ASSERT_TRUE(a.node && b.node && c.node);
  std::uint64_t epoch = c.result.peer_map_snapshot.peer_map_epoch;
  ASSERT_TRUE(snapshots_until(*c.node, epoch));

  auto renamed = inst_.mesh({"node", "rename", short_id(*a.node), "laptop"});
  ASSERT_EQ(renamed.exit_status, 0) << renamed.err;
  const std::string client_note =
      "Clients still holding the old name in [mesh].node_name keep working; run `trovane mesh sync-node-name` on "
      "them to update the config.\n";
  EXPECT_EQ(renamed.out, fmt::format("Renamed node {}: node-a -> laptop\npeer_map_epoch: {}\n{}", short_id(*a.node),
                                     epoch + 1, client_note));
  ++epoch;
  auto seen = snapshots_until(*c.node, epoch);
  ASSERT_TRUE(seen) << seen.error();
  expect_acl_then_peer_map(*seen, epoch);
  EXPECT_EQ(seen->back().peers, (std::vector<std::string>{"laptop", "node-b", "node-c"}));

  // Disable ends with the convergence lines; the node is dropped and the others converge.
  auto disabled = inst_.mesh({"node", "disable", short_id(*a.node), "--reason", "lost"});
  ASSERT_EQ(disabled.exit_status, 0) << disabled.err;
  ++epoch;
  EXPECT_EQ(disabled.out, fmt::format("Disabled node: {}\npeer_map_epoch: {}\ncontrol_converged: true\n"
                                      "relay_convergence: bounded_delay\n",
                                      short_id(*a.node), epoch));
  EXPECT_TRUE(session_dropped(*a.node));
  seen = snapshots_until(*c.node, epoch);
  ASSERT_TRUE(seen) << seen.error();
  expect_acl_then_peer_map(*seen, epoch);
  EXPECT_EQ(seen->back().peers, (std::vector<std::string>{"node-b", "node-c"}));

  // A disabled node keeps its name; renaming it to that name changes nothing.
  auto unchanged = inst_.mesh({"node", "rename", full_id(*a.node), "laptop"});
  ASSERT_EQ(unchanged.exit_status, 0) << unchanged.err;
  EXPECT_EQ(unchanged.out, fmt::format("Node {} already uses that name; nothing changed\npeer_map_epoch: {}\n{}",
                                       short_id(*a.node), epoch, client_note));
  auto renamed_json = printed_json(inst_.mesh({"node", "rename", short_id(*b.node), "phone"}, true));
  EXPECT_EQ(renamed_json["old_node_name"], "node-b");
  EXPECT_EQ(renamed_json["node_name"], "phone");
  EXPECT_EQ(renamed_json["changed"], true);
  EXPECT_EQ(renamed_json["peer_map_epoch"], ++epoch);

  // A name the ACL policy refers to is checked before the store is asked whether a name is taken.
  struct Failure {
    std::vector<std::string> args;
    std::string wrapper;
    std::string status;
    std::string code;
  };
  const Failure failures[] = {
      {{"node", "rename", short_id(*c.node), "Upper"}, "rename", "400 Bad Request", "bad_request"},
      {{"node", "rename", short_id(*c.node), "node-d"}, "rename", "409 Conflict", "mesh_node_name_acl_referenced"},
      {{"node", "rename", short_id(*a.node), "node-c"}, "rename", "409 Conflict", "mesh_node_name_acl_referenced"},
      {{"node", "rename", short_id(*a.node), "phone"}, "rename", "409 Conflict", "mesh_node_name_taken"},
      {{"node", "disable", "00000000"}, "disable", "404 Not Found", "not_found"},
      {{"node", "remove", "00000000"}, "remove", "404 Not Found", "not_found"},
  };
  for (const Failure& f : failures) {
    for (bool json_mode : {false, true}) {
      SCOPED_TRACE(f.args[2] + " " + f.args.back() + (json_mode ? " --json" : ""));
      auto r = inst_.mesh(f.args, json_mode);
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(r.err.starts_with(fmt::format("Mesh node {} failed: admin HTTP returned {}: ", f.wrapper, f.status)))
          << r.err;
      EXPECT_NE(r.err.find(fmt::format(R"("code":"{}")", f.code)), std::string::npos) << r.err;
    }
  }


  auto disabled_json = printed_json(inst_.mesh({"node", "disable", short_id(*c.node)}, true));
  EXPECT_EQ(disabled_json["node_id"], full_id(*c.node));
  EXPECT_EQ(disabled_json["control_converged"], true);
  EXPECT_EQ(disabled_json["peer_map_epoch"], ++epoch);
  EXPECT_TRUE(session_dropped(*c.node));

  auto nodes = printed_json(inst_.mesh({"nodes"}, true))["nodes"];
  ASSERT_EQ(nodes.size(), 3u) << nodes;
  for (const auto& node : nodes) EXPECT_EQ(node["disabled"], node["node_name"] != "phone") << node;
  auto table = inst_.mesh({"nodes"});
  EXPECT_NE(table.out.find(short_id(*a.node) + "  laptop "), std::string::npos) << table.out;
  EXPECT_EQ(std::count(table.out.begin(), table.out.end(), '\n'), 4) << table.out;
  EXPECT_NE(table.out.find(" disabled "), std::string::npos) << table.out;
  auto status = inst_.mesh({"status"});
  ASSERT_EQ(status.exit_status, 0) << status.err;
  EXPECT_NE(status.out.find("\n  Disabled nodes: 2\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find(fmt::format("Server epochs: peer-map={} ", epoch)), std::string::npos) << status.out;

  // Removing a disabled node releases its name and address and leaves the epoch where it was.
  const std::string released_ip = fmt::format("{}.{}.{}.{}", a.result.mesh_ip.bits >> 24,
                                              (a.result.mesh_ip.bits >> 16) & 255, (a.result.mesh_ip.bits >> 8) & 255,
                                              a.result.mesh_ip.bits & 255);
  auto removed = inst_.mesh({"node", "remove", short_id(*a.node), "--reason", "retired"});
  ASSERT_EQ(removed.exit_status, 0) << removed.err;
  EXPECT_EQ(removed.out, fmt::format("Removed node: {}\nreleased_node_name: laptop\nreleased_mesh_ip: {}\n"
                                     "peer_map_epoch: {}\ncontrol_converged: true\nrelay_convergence: bounded_delay\n",
                                     short_id(*a.node), released_ip, epoch));
  auto removed_json = printed_json(inst_.mesh({"node", "remove", short_id(*b.node)}, true));
  EXPECT_EQ(removed_json["released_node_name"], "phone");
  EXPECT_EQ(removed_json["peer_map_epoch"], ++epoch);
  EXPECT_TRUE(session_dropped(*b.node));

  auto left = printed_json(inst_.mesh({"nodes"}, true))["nodes"];
  ASSERT_EQ(left.size(), 1u) << left;
  EXPECT_EQ(left[0]["node_name"], "node-c");
}

using MeshAdminApiBinary = LiveMesh;

// Every mutating answer, success or refusal, writes exactly one audit line with its outcome.
TEST_F(MeshAdminApiBinary, DisableAnswersTheNewEpochDropsTheNodeAndTheOthersConverge) {
  JoinedNode a = join(1, "node-a");
  JoinedNode b = join(2, "node-b");
  JoinedNode c = join(3, "node-c");
  ASSERT_TRUE(a.node && b.node && c.node);
  const std::uint64_t epoch = c.result.peer_map_snapshot.peer_map_epoch;
  ASSERT_TRUE(snapshots_until(*b.node, epoch));

  auto answer = post("/api/v1/mesh/nodes/" + short_id(*a.node) + "/disable", R"({"reason":"lost"})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, fmt::format(R"({{"ok":true,"data":{{"node_id":"{}","node_id_short":"{}",)"
                                     R"("control_converged":true,"relay_convergence":"bounded_delay",)"
                                     R"("peer_map_epoch":{}}}}})",
                                     full_id(*a.node), short_id(*a.node), epoch + 1));
  EXPECT_TRUE(session_dropped(*a.node));
  for (ControlTestNode* other : {b.node.get(), c.node.get()}) {
    auto seen = snapshots_until(*other, epoch + 1);
    ASSERT_TRUE(seen) << seen.error();
    expect_acl_then_peer_map(*seen, epoch + 1);
    EXPECT_EQ(seen->back().peers, (std::vector<std::string>{"node-b", "node-c"}));
  }

  struct Request {
    std::string target;
    std::string body;
    int status;
  };
  const Request refused[] = {
      {"/api/v1/mesh/nodes/00000000/disable", "", 404},
      {"/api/v1/mesh/nodes/" + short_id(*b.node) + "/disable", R"({"reason":"x","extra":1})", 400},
      {"/api/v1/mesh/nodes/" + short_id(*b.node) + "/rename", R"({"node_name":"node-a"})", 409},
  };
  for (const Request& r : refused) EXPECT_EQ(post(r.target, r.body).status, r.status) << r.target;
  auto removed = post("/api/v1/mesh/nodes/" + short_id(*c.node) + "/remove", R"({"reason":"  retired  "})");
  EXPECT_EQ(removed.status, 200) << removed.body;

  const std::vector<json> audit = mutation_audit();
  std::vector<std::string> got;
  for (const json& line : audit) {
    got.push_back(fmt::format("{} {} {} {} {}", line["action"].get<std::string>(), line["target"].get<std::string>(),
                              line["result"].get<std::string>(), line["status"].get<int>(),
                              line["code"].get<std::string>()));
  }
  // The three join codes, then the five node requests; a removal's line carries its trimmed reason.
  ASSERT_EQ(got.size(), 8u) << json(audit).dump();
  EXPECT_EQ(audit.back()["reason"], "retired");
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(got[i].starts_with("mesh.issue_join jc_")) << got[i];
  const std::vector<std::string> expected = {
      fmt::format("mesh.disable_node {} ok 200 ok", short_id(*a.node)),
      "mesh.disable_node 00000000 error 404 not_found",
      fmt::format("mesh.disable_node {} error 400 bad_request", short_id(*b.node)),
      fmt::format("mesh.rename_node {} error 409 mesh_node_name_taken", short_id(*b.node)),
      fmt::format("mesh.remove_node {} ok 200 ok", short_id(*c.node)),
  };
  EXPECT_EQ(std::vector<std::string>(got.begin() + 3, got.end()), expected);
}

TEST_F(MeshAdminApiBinary, ParallelDisablesRaiseTheEpochByTheirNumber) {
  constexpr std::uint32_t kDisabled = 6;
  std::vector<JoinedNode> nodes;
  for (std::uint32_t i = 1; i <= kDisabled; ++i) {
    nodes.push_back(join(i, fmt::format("node-{}", i)));
    ASSERT_TRUE(nodes.back().node);
  }
  // The observer joins last, so that it has seen one snapshot pair before the disables. Its
  // session flushes a burst of pairs only as its allowance lets it, so the last pair may come a
  // few seconds after the answers.
  JoinedNode observer = join(100, "observer");
  ASSERT_TRUE(observer.node);
  const std::uint64_t epoch = observer.result.peer_map_snapshot.peer_map_epoch;
  ASSERT_TRUE(snapshots_until(*observer.node, epoch));

  std::vector<std::future<AdminAnswer>> answers;
  for (const JoinedNode& node : nodes) {
    answers.push_back(std::async(std::launch::async, [this, target = "/api/v1/mesh/nodes/" + short_id(*node.node) +
                                                                       "/disable"] { return post(target); }));
  }
  std::set<std::uint64_t> epochs;
  for (auto& answer : answers) {
    AdminAnswer got = answer.get();
    ASSERT_EQ(got.status, 200) << got.body;
    epochs.insert(json::parse(got.body)["data"]["peer_map_epoch"].get<std::uint64_t>());
  }
  std::set<std::uint64_t> expected;
  for (std::uint64_t i = 1; i <= kDisabled; ++i) expected.insert(epoch + i);
  EXPECT_EQ(epochs, expected) << "each disable commits its own epoch";
  for (JoinedNode& node : nodes) EXPECT_TRUE(session_dropped(*node.node)) << short_id(*node.node);

  // The observer ends on the last epoch, each peer map after its ACL and none older than one before.
  auto seen = snapshots_until(*observer.node, epoch + kDisabled);
  ASSERT_TRUE(seen) << seen.error();
  expect_acl_then_peer_map(*seen, epoch + kDisabled);
  EXPECT_EQ(seen->back().peers, std::vector<std::string>{"observer"});
  std::uint64_t last = epoch;
  for (const SnapshotSeen& s : *seen) {
    if (s.acl) continue;
    EXPECT_GT(s.epoch, last) << "a peer map went back in time";
    last = s.epoch;
  }

  std::size_t disables = 0;
  for (const json& line : mutation_audit()) {
    if (line["action"] == "mesh.disable_node") {
      ++disables;
      EXPECT_EQ(line["result"], "ok") << line;
    }
  }
  EXPECT_EQ(disables, kDisabled);
}

// Nodes that join at the same time each see the others' joins broadcast in whatever order the
// broadcasts reach them; every session still ends on the peer map of the last join, never on an
// older one after it.
TEST_F(MeshAdminApiBinary, NodesJoiningTogetherConvergeOnTheLastPeerMap) {
  constexpr std::uint32_t kNodes = 4;
  std::vector<std::string> codes;
  for (std::uint32_t i = 0; i < kNodes; ++i) codes.push_back(issue_join_code(inst_.admin_port, inst_.admin_token));
  std::vector<std::future<std::expected<JoinedNode, std::string>>> joining;
  for (std::uint32_t i = 0; i < kNodes; ++i) {
    joining.push_back(std::async(std::launch::async, [this, code = codes[i], i] {
      return join_with_code(inst_.control_port, code, i + 1, fmt::format("node-{}", i + 1));
    }));
  }
  std::vector<JoinedNode> nodes;
  std::uint64_t last = 0;
  for (auto& j : joining) {
    auto joined = j.get();
    ASSERT_TRUE(joined) << joined.error();
    last = std::max(last, joined->result.peer_map_snapshot.peer_map_epoch);
    nodes.push_back(std::move(*joined));
  }
  for (JoinedNode& node : nodes) {
    SCOPED_TRACE(short_id(*node.node));
    auto seen = snapshots_until(*node.node, last);
    ASSERT_TRUE(seen) << seen.error();
    expect_acl_then_peer_map(*seen, last);
    EXPECT_EQ(seen->back().peers, (std::vector<std::string>{"node-1", "node-2", "node-3", "node-4"}));
    std::uint64_t previous = node.result.peer_map_snapshot.peer_map_epoch;
    for (const SnapshotSeen& s : *seen) {
      if (s.acl) continue;
      EXPECT_GE(s.epoch, previous) << "a peer map went back in time";
      previous = s.epoch;
    }
  }
}

}  // namespace
}  // namespace trovane::testing
