/*
 * Builds the fixture for the mesh route tests: a real control store opened in a fresh temporary
 * directory, a FakeHub that records what the routes ask of the control hub instead of acting on
 * it, and an admin server state wired to both with a valid bearer token. Tests add nodes through
 * join, which uses the store's reusable static token, and may write records straight into its
 * tables with edit. They then send requests through request, which plans and runs a route on the
 * fixture's runtime. FakeHub guards its recorded lists and counters with its mutex, because routes
 * call it from the runtime's threads while the test reads them.
 */
#include "admin/server/mesh_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "admin/admin_token.hpp"
#include "admin/server/auth.hpp"
#include "commons/crypto/hex.hpp"

namespace trovane::admin::server::testing {

namespace asio = boost::asio;
namespace store = mesh::store;

// The channel's capacity of one is what makes lock_mutations a lock: one value fits, so a second
// send suspends until the first holder's value is drained.
FakeHub::FakeHub() {
  auto [tx, rx] = runtime::make_channel<int>(1);
  lock_tx_ = std::move(tx);
  lock_rx_ = std::make_shared<runtime::Receiver<int>>(std::move(rx));
}

// Acquires the lock by putting a value into the one-slot channel, waiting while another holder's
// value is still there. The returned shared_ptr owns no object; its deleter drains the value with
// try_recv, so the lock is released when the last copy of the guard is dropped. The deleter holds
// the receiver by shared_ptr so the receiver stays alive for as long as any guard does.
asio::awaitable<std::shared_ptr<void>> FakeHub::lock_mutations() {
  auto send = lock_tx_.send(0);
  co_await std::move(send);
  auto rx = lock_rx_;
  co_return std::shared_ptr<void>(nullptr, [rx](void*) { (void)rx->try_recv(); });
}

// Counts every lookup, hit or miss, so tests can check whether a route consulted the ACL
// references; the const_cast is there because the overridden method is const. A name with no entry
// yields an empty list, and std::less<> lets find take the string_view without building a string.
std::vector<std::string> FakeHub::find_acl_references(std::string_view node_name) const {
  std::lock_guard lock(mutex);
  ++const_cast<FakeHub*>(this)->acl_lookups;
  auto it = acl_references.find(node_name);
  return it == acl_references.end() ? std::vector<std::string>{} : it->second;
}

// While failing_builds is positive, each call fails at the PeerMap stage and decrements it: set to
// 2, the next two builds fail and the third succeeds. A successful build wraps a copy of the
// epochs as the prepared broadcast, which broadcast later unwraps.
std::expected<PreparedBroadcast, SnapshotBuildError> FakeHub::build_snapshots(const StoreEpochs& epochs) {
  std::lock_guard lock(mutex);
  if (failing_builds > 0) {
    --failing_builds;
    return std::unexpected(SnapshotBuildError{SnapshotBuildError::Stage::PeerMap, "signing key unavailable"});
  }
  return std::make_shared<const StoreEpochs>(epochs);
}

void FakeHub::broadcast(const PreparedBroadcast& snapshots) {
  std::lock_guard lock(mutex);
  // Unwraps the StoreEpochs that build_snapshots put behind the pointer and keeps a copy, so tests
  // see the epochs of each broadcast in the order they were sent.
  broadcasts.push_back(*static_cast<const StoreEpochs*>(snapshots.get()));
}

void FakeHub::evict_node_sessions(const NodeId& node) {
  std::lock_guard lock(mutex);
  evicted.push_back(node);
}

NodePresenceSnapshot FakeHub::presence_snapshot() const {
  std::lock_guard lock(mutex);
  return presence;
}

ControlHubStatus FakeHub::status() const {
  std::lock_guard lock(mutex);
  return hub_status;
}

// The store gets the same address pool that join later passes to first_join, one reusable static
// token "open", and a control node id derived from a fixed key with the same blake3 hash that join
// uses for node ids.
MeshFixture::MeshFixture() {
  char tmpl[] = "/tmp/trovane-admin-XXXXXX";
  // mkdtemp replaces the X's in place, so the template must be a writable array, not a string
  // literal.
  dir = ::mkdtemp(tmpl);
  store::OpenStoreRequest r;
  r.control_state_path = dir / "mesh-control.lmdb";
  r.control_address_pool = store::Ipv4Network{0x64400000, 24};
  r.mesh_domain = "mesh.test";
  std::array<std::uint8_t, 32> key{};
  key.fill(0xc0);
  r.control_public_key = key;
  r.control_node_id = NodeId{store::blake3_hash(key)};
  config::MeshJoinToken open;
  open.token = "open";
  open.reusable = true;
  r.join_tokens = {open};
  auto made = store::open_control_store(r);
  if (!made) ADD_FAILURE() << made.error().message();
  opened = std::move(*made);

  config->mesh.emplace();
  config->mesh->enabled = true;
  config->mesh->node_name = "hub";
  config->mesh->roles = {"control", "relay"};
  mesh_runtime->domain = "mesh.test";
  mesh_runtime->own_node_id = r.control_node_id;

  auto token = generate_admin_token();
  auto published = std::make_shared<AdminPublishedState>();
  AdminRuntimeSettings s;
  s.token_hash = token.hash;
  // A limit this high keeps the rate limiter from refusing tests that send many requests.
  s.rate_limit_per_minute = 100000;
  published->settings.store(s);
  // token_hash8 of the hash is the value the router writes into audit lines, so tests can match
  // those lines against principal.
  principal = token_hash8(token.hash);
  bearer = "Bearer " + token.token;
  state = new_admin_server_state(published, runtime::ShutdownToken(), clock);
  MeshAdminContext ctx;
  ctx.server_handles = MeshAdminContext::ServerHandles{opened.store, hub, relay};
  ctx.config = config;
  ctx.mesh_runtime = mesh_runtime;
  ctx.roles = RoleSet{true, false, true, false};
  state.mesh = ctx;
}

// The store is released before its directory is removed, and the error_code overload keeps a
// failed removal from throwing out of the destructor.
MeshFixture::~MeshFixture() {
  opened = {};
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Both keys come from seed: the ed25519 key is 32 copies of seed and the WireGuard key is the hex
// of seed, seed+1, ..., seed+31, wrapping past 255. For example, seed 1 gives "0102...1f20". The
// id is the blake3 hash of the ed25519 key, so distinct seeds give distinct nodes and one seed
// always gives the same id.
NodeId MeshFixture::join(std::uint8_t seed, std::string name, std::vector<std::string> roles) {
  store::FirstJoinRequest j;
  j.ed25519_public_key.fill(seed);
  std::string wg;
  for (int i = 0; i < 32; ++i) wg += fmt::format("{:02x}", static_cast<std::uint8_t>(seed + i));
  j.wireguard_public_key = wg;
  j.node_name = std::move(name);
  j.roles = std::move(roles);
  NodeId id{store::blake3_hash(j.ed25519_public_key)};
  auto joined = opened.store->first_join(store::hash_join_token("open"), id, 1000, *opened.static_join_tokens,
                                         store::Ipv4Network{0x64400000, 24}, j);
  if (!joined) ADD_FAILURE() << joined.error().message();
  return id;
}

std::string MeshFixture::hex(const NodeId& id) const { return commons::crypto::hex_encode(id.bytes); }

AdminResponse MeshFixture::request(std::string_view method, std::string_view target, std::string body) {
  RequestHead head{method, target, std::string_view(bearer)};
  auto plan = plan_admin_request(head, state, "127.0.0.1");
  return rt.block_on(run_admin_route(std::move(plan), std::move(body), state));
}

// Only configuration and the served-certificate holder change here; the certificate file names are
// never read.
void MeshFixture::serve_join_codes() {
  auto& mesh = *config->mesh;
  mesh.control.emplace();
  mesh.control->listen = "0.0.0.0:8088";
  mesh.control->tls = config::MeshTlsConfig{"c.crt", "c.key"};
  mesh.relay.emplace();
  mesh.relay->listen = "0.0.0.0:51820";
  mesh.relay->public_endpoint = "203.0.113.7:51820";
  mesh.relay->tls = config::MeshTlsConfig{"r.crt", "r.key"};
  state.mesh->served_certificates->set({'a', 'b', 'c'}, {'x'});
}

// The callback must not commit, because commit is called right after it returns; an abort or
// failed commit becomes a test failure carrying the store's message.
void MeshFixture::edit(const std::function<void(store::Txn&)>& edit) {
  auto done = opened.store->database().write([&](store::Txn& txn) -> std::expected<void, store::ControlStoreError> {
    edit(txn);
    return txn.commit();
  });
  if (!done) ADD_FAILURE() << done.error().message();
}

}  // namespace trovane::admin::server::testing
