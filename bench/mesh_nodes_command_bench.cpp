// `trovane mesh nodes` against an Admin API whose control store holds 1,000 joined nodes: wall
// time per call of the real executable (process start, token lookup, one request, the sorted
// table), beside `curl -s … | jq .` fetching and printing the same answer, in the same run.

#include <fmt/format.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "admin/admin_token.hpp"
#include "admin/client/admin_client.hpp"
#include "admin/server/server.hpp"
#include "cli/mesh_commands/reports/listings.hpp"
#include "mesh/store/open_store.hpp"
#include "mesh/store/records.hpp"
#include "runtime/runtime.hpp"

// Starts the Admin API in-process over a control store holding 1,000 joined nodes, then times the
// trovane executable's `mesh nodes` command against it, with curl (with and without jq) fetching
// the same endpoint for comparison. IdleHub and IdleRelay answer the server's hub queries with
// fixed values; IdleHub returns the presence snapshot that main builds while joining the nodes.
// run_once spawns one command with its standard output sent to a file and returns its wall time.
// report repeats that 20 times and prints the median and the minimum. main also times rendering
// the table in-process, then cancels the API, closes the store and removes the temporary
// directory.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace store = trovane::mesh::store;
using namespace trovane::admin::server;

constexpr int kNodes = 1000;
constexpr int kCalls = 20;

// Mutation hooks do nothing, and lock_mutations yields a null handle; only presence_snapshot
// returns data.
class IdleHub : public ControlHubView {
 public:
  explicit IdleHub(NodePresenceSnapshot presence) : presence_(std::move(presence)) {}
  boost::asio::awaitable<std::shared_ptr<void>> lock_mutations() override { co_return nullptr; }
  std::vector<std::string> find_acl_references(std::string_view) const override { return {}; }
  std::expected<PreparedBroadcast, SnapshotBuildError> build_snapshots(const StoreEpochs&) override {
    return PreparedBroadcast();
  }
  void broadcast(const PreparedBroadcast&) override {}
  void evict_node_sessions(const NodeId&) override {}
  NodePresenceSnapshot presence_snapshot() const override { return presence_; }
  ControlHubStatus status() const override { return {}; }

 private:
  NodePresenceSnapshot presence_;
};

// Reports a default-constructed status.
class IdleRelay : public RelayHubView {
 public:
  RelayHubStatus status() const override { return {}; }
};

// Runs `argv` with its output discarded; the wall time, or a negative value when it failed.
double run_once(const std::vector<std::string>& argv, const char* output = "/dev/null") {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only descriptor 1 is redirected, and the file is truncated on each call, so it holds the last
  // call's output; standard error stays the bench's own.
  posix_spawn_file_actions_addopen(&actions, 1, output, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The clock starts before the spawn, so process creation counts in the time.
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  // posix_spawn does no PATH search, so argv[0] must be a full path; this is why the curl
  // baselines go through /bin/sh.
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) return -1;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // A nonzero exit or death by a signal counts as a failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

std::size_t count_lines(const fs::path& path) {
  std::size_t lines = 0;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    // Reads byte by byte, counting each newline.
    for (int c; (c = std::fgetc(f)) != EOF;) lines += c == '\n';
    std::fclose(f);
  }
  return lines;
}

// One failed call abandons the series. With 20 sorted times the median printed is times[10], the
// upper of the two middle values.
void report(std::string_view name, const std::vector<std::string>& argv) {
  std::vector<double> times;
  for (int i = 0; i < kCalls; ++i) {
    double ms = run_once(argv);
    if (ms < 0) {
      fmt::print("{:<44} failed\n", name);
      return;
    }
    times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  fmt::print("{:<44} median {:7.2f} ms  min {:7.2f} ms  ({} calls)\n", name, times[times.size() / 2], times.front(),
             times.size());
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/trovane-nodes-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  // From build/bench/<bench> the binary looked for is build/trovane, two directories up plus the
  // name.
  const fs::path self = fs::canonical("/proc/self/exe");
  const fs::path binary = self.parent_path().parent_path() / "trovane";

  trovane::runtime::Runtime rt(2, 8);
  store::OpenStoreRequest request;
  request.control_state_path = dir / "mesh-control.lmdb";
  request.control_address_pool = store::Ipv4Network{0x64400000, 20};
  request.mesh_domain = "mesh.bench";
  std::array<std::uint8_t, 32> key{};
  // A fixed key gives the same control node id on every run, because the id is the BLAKE3 hash of
  // the key.
  key.fill(0xc0);
  request.control_public_key = key;
  request.control_node_id = store::NodeId{store::blake3_hash(key)};
  trovane::config::MeshJoinToken open;
  open.token = "open";
  // A single reusable token admits all 1000 joins.
  open.reusable = true;
  request.join_tokens = {open};
  auto opened = store::open_control_store(request);
  if (!opened) {
    fmt::print(stderr, "control store: {}\n", opened.error().message());
    return 1;
  }
  NodePresenceSnapshot presence;
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  for (int i = 0; i < kNodes; ++i) {
    store::FirstJoinRequest join;
    join.ed25519_public_key.fill(0);
    // Bytes 0 and 1 hold i in little-endian order, so each of the 1000 keys, and so each node id,
    // differs.
    join.ed25519_public_key[0] = static_cast<std::uint8_t>(i);
    join.ed25519_public_key[1] = static_cast<std::uint8_t>(i >> 8);
    join.ed25519_public_key[2] = 1;
    std::string wg;
    // 64 hex characters built from the bytes (i + b) mod 256; for node 1 they begin 010203.
    for (int b = 0; b < 32; ++b) wg += fmt::format("{:02x}", static_cast<std::uint8_t>(i + b));
    join.wireguard_public_key = wg;
    join.node_name = fmt::format("node-{}", i);
    join.roles = {"edge"};
    const NodeId id{store::blake3_hash(join.ed25519_public_key)};
    auto joined = opened->store->first_join(store::hash_join_token("open"), id, now, *opened->static_join_tokens,
                                            store::Ipv4Network{0x64400000, 20}, join);
    if (!joined) {
      fmt::print(stderr, "join {}: {}\n", i, joined.error().message());
      return 1;
    }
    // Values in order: the id, a flag that is false for every third node, a time i seconds before
    // now, and i.
    presence.nodes.push_back({id, i % 3 != 0, now - i, static_cast<std::uint64_t>(i)});
  }
  // The snapshot is ordered by node id, not by join order.
  std::sort(presence.nodes.begin(), presence.nodes.end(),
            [](const auto& a, const auto& b) { return a.node_id < b.node_id; });

  auto token = trovane::admin::generate_admin_token();
  auto published = std::make_shared<AdminPublishedState>();
  AdminRuntimeSettings settings;
  settings.token_hash = token.hash;
  // Far above the 82 requests this run makes.
  settings.rate_limit_per_minute = 1'000'000;
  published->settings.store(settings);
  auto config = std::make_shared<trovane::config::Config>();
  config->mesh.emplace();
  config->mesh->enabled = true;
  config->mesh->node_name = "hub";
  config->mesh->roles = {"control", "relay"};
  auto mesh_runtime = std::make_shared<MeshRuntime>();
  mesh_runtime->domain = "mesh.bench";
  mesh_runtime->own_node_id = request.control_node_id;
  MeshAdminContext context;
  context.server_handles = MeshAdminContext::ServerHandles{opened->store, std::make_shared<IdleHub>(presence),
                                                           std::make_shared<IdleRelay>()};
  context.config = config;
  context.mesh_runtime = mesh_runtime;
  context.roles = RoleSet{true, false, true, false};

  trovane::runtime::ShutdownToken core;
  AdminApiSettings api;
  // Port 0 lets the system choose a free port, which is read back from local_endpoint below.
  api.bind_addr = "127.0.0.1:0";
  api.published = published;
  api.core_token = core;
  api.mesh = context;
  auto started = start_admin_api(rt.executor(), std::move(api));
  if (!started) {
    fmt::print(stderr, "admin api: {}\n", started.error());
    return 1;
  }
  const std::string port = std::to_string(started->local_endpoint.port());
  // One call kept, so that the figures below are known to be of a whole table.
  const std::vector<std::string> nodes_call = {binary.string(), "--state-dir", dir.string(), "mesh", "nodes",
                                               "--admin-port", port, "--admin-token", token.token};
  const fs::path table = dir / "nodes.txt";
  // Any failure of this call is not checked; the line count printed below shows whether a full
  // table came back.
  run_once(nodes_call, table.c_str());
  const std::size_t lines = count_lines(table);
  fmt::print("{} joined nodes, answer of GET /api/v1/mesh/nodes; the table has {} lines\n", kNodes, lines);
  report("trovane mesh nodes", nodes_call);
  report("trovane mesh nodes --json", {binary.string(), "--state-dir", dir.string(), "mesh", "nodes", "--admin-port",
                                       port, "--admin-token", token.token, "--json"});
  // The command's own work on the answer, without process start and request.
  auto credentials = trovane::admin::client::build_admin_api_credentials(started->local_endpoint.port(), token.token);
  // The answer is fetched once; each loop iteration then times only the rendering.
  auto answer = rt.block_on(trovane::admin::client::admin_api_get_nodes(*credentials, false));
  if (answer) {
    std::vector<double> times;
    for (int i = 0; i < kCalls; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto text = trovane::cli::mesh_commands::reports::render_mesh_nodes(*answer, trovane::cli::mesh_commands::reports::unix_now_for_ages());
      times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      // A failed render still has its time recorded before the loop stops.
      if (!text) break;
    }
    std::sort(times.begin(), times.end());
    fmt::print("{:<44} median {:7.2f} ms  ({} bytes of answer)\n", "in-process: render the table", times[times.size() / 2],
               answer->size());
  }
  const std::string curl = fmt::format(
      "curl -s -H 'Authorization: Bearer {}' http://127.0.0.1:{}/api/v1/mesh/nodes | jq .", token.token, port);
  report("baseline: curl -s ... | jq .", {"/bin/sh", "-c", curl});
  // Cuts the command at " | jq", so curl's raw answer goes to /dev/null.
  report("baseline: curl -s ... (no jq)", {"/bin/sh", "-c", curl.substr(0, curl.find(" | jq"))});

  // Shutdown order: cancel the API's token, wait for its task, then drop the store before removing
  // the directory.
  core.cancel();
  (void)rt.block_on(started->task.join());
  opened = {};
  std::error_code ec;
  // The error_code overload reports failure instead of throwing.
  fs::remove_all(dir, ec);
  return 0;
}
