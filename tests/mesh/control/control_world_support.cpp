/*
 * Gives control tests a deterministic world: node ids, records and an ACL policy built from one
 * byte, a reader that turns a session's push queue into a string, and ControlWorld. ControlWorld
 * opens a database file in a temporary directory, creates its tables, and builds a ControlServer
 * and hub over that database. Each writer method runs a single write transaction on the database
 * itself and commits it, so a test can change stored state between hub calls. attach hands the hub
 * a channel sender and returns the receiver, which drain then reads.
 */
#include "control_world_support.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "commons/crypto/hex.hpp"
#include "commons/expected.hpp"
#include "mesh/identity/node_identity.hpp"
#include "mesh/store/records.hpp"
#include "runtime/async_mutex.hpp"

namespace trovane::mesh::control::testing {

// Byte i is first + 7*i, wrapping modulo 256, so node(1) gives 1, 8, 15, 22 and so on. Ids made
// from different `first` values always differ in byte 0.
NodeId node(std::uint8_t first) {
  NodeId id;
  for (std::size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<std::uint8_t>(first + 7 * i);
  id.bytes[0] = first;
  return id;
}

store::NodeRecord active_record(std::uint8_t first) {
  store::NodeRecord r;
  r.node_id = node(first);
  // Both keys are filled with one byte derived from `first`, so records made from different values
  // never share a key.
  r.ed25519_public_key.fill(static_cast<std::uint8_t>(first ^ 0x5a));
  wire::Bytes32 wg;
  wg.fill(static_cast<std::uint8_t>(first ^ 0xa5));
  r.wireguard_public_key = commons::crypto::hex_encode(wg);
  // The names match the ones sample_policy refers to: active_record(16) is named "n16".
  r.node_name = "n" + std::to_string(first);
  // With first = 9 this is 0x0a4d0009, that is 10.77.0.9.
  r.mesh_ip = 0x0a4d0000u | first;
  r.first_seen_unix = 100;
  r.last_seen_unix = 100;
  return r;
}

acl::AclPolicy sample_policy() {
  acl::AclPolicy policy;
  // The member names follow active_record's "n{first}", so records 16, 32, 48 and 64 are the nodes
  // this policy names.
  policy.groups = {{"admins", {"n16", "n32"}}, {"web", {"n48"}}};
  acl::AclRule to_nodes;
  to_nodes.from = {{acl::AclPrincipal::Kind::Group, "admins"}};
  to_nodes.to = {{acl::AclDestination::Kind::Node, "n48", {}, 443}, {acl::AclDestination::Kind::Node, "n64", {}, {}}};
  to_nodes.protocols = {acl::AclProtocols::Kind::TcpUdp, {wire::AclProtocol::Tcp, wire::AclProtocol::Udp}};
  acl::AclRule to_network;
  to_network.from = {{acl::AclPrincipal::Kind::Node, "n16"}};
  to_network.to_kind = wire::AclToKind::Cidr;
  to_network.to = {{acl::AclDestination::Kind::Cidr, "", wire::Ipv4Network{0x0a010000u, 16}, {}}};
  to_network.via = "n32";
  to_network.protocols = {acl::AclProtocols::Kind::IcmpEcho, {}};
  policy.rules = {to_nodes, to_network};
  return policy;
}

std::string push_name(const SessionPush& item) {
  static constexpr const char* kNames[] = {"SnapshotPair",    "PeerMap",          "Acl",      "RelayTicket", "ErrorNotice",
                                           "DirectEndpoints", "DiscoCallMeMaybe", "Liveness", "Close"};
  // This checks only that there is one name per alternative. The order of kNames must still follow
  // the order of SessionPush's alternatives, since index() picks the name.
  static_assert(std::size(kNames) == std::variant_size_v<SessionPush>);
  return kNames[item.index()];
}

std::string drain(runtime::Receiver<SessionPush>& queue, std::vector<SessionPush>* taken) {
  std::string out;
  // The loop reads until try_recv finds nothing, so an empty queue yields just the suffix, "|open"
  // or "|closed".
  while (auto item = queue.try_recv()) {
    if (!out.empty()) out += ",";
    out += push_name(*item);
    // Each item is moved into `taken` after its name is read, so the caller can inspect the pushed
    // values themselves.
    if (taken) taken->push_back(std::move(*item));
  }
  return out + (queue.senders_gone() ? "|closed" : "|open");
}

ControlWorld::ControlWorld() {
  const auto path = dir.path() / "control.lmdb";
  std::ofstream(path).close();  // the database takes an existing file
  auto db = store::Database::open(path);
  if (!db) throw std::runtime_error(db.error().message());
  database = *db;
  // The tables are created and committed before anything else touches the database; every later
  // write assumes they exist.
  auto opened = database->write([&](store::Txn& txn) -> std::expected<void, store::ControlStoreError> {
    if (auto ok = database->open_tables(txn); !ok) return ok;
    return txn.commit();
  });
  // Failures throw here, because a constructor cannot use gtest's ASSERT macros, which return from
  // the enclosing function.
  if (!opened) throw std::runtime_error(opened.error().message());

  wire::Bytes32 seed;
  // The seed bytes are 0, 1, ..., 31, so every world has the same control identity and keys.
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
  auto identity = identity::derive_node_identity(seed);

  server = std::make_shared<ControlServer>();
  server->mesh_domain = "mesh.example";
  server->identity = identity;
  server->store = std::make_shared<store::ControlStore>(database, identity->node_id());
  server->address_pool = store::Ipv4Network{0x0a4d0304u, 16};  // 10.77.3.4/16: host bits set on purpose
  // The server and hub share the pushers and clock made at member initialization. pushers is built
  // from clock->steady_now(), which relies on clock being declared before it.
  server->shared_pushers = pushers;
  server->clock = clock;
  // The hub gets a new mutex of its own and the same pushers object that the server holds.
  hub = new_control_hub(server, std::make_shared<runtime::AsyncMutex>(), pushers);
}

void ControlWorld::put(const store::NodeRecord& record) {
  auto json = store::encode_node_record(record);
  // ASSERT in a void helper returns from the helper only; the calling test goes on unless it
  // checks HasFatalFailure.
  ASSERT_TRUE(json) << json.error().message();
  auto done = database->write([&](store::Txn& txn) -> std::expected<void, store::ControlStoreError> {
    if (auto ok = txn.put(store::Table::Nodes, store::key_of(record.node_id), *json); !ok) return ok;
    return txn.commit();
  });
  ASSERT_TRUE(done) << done.error().message();
}

store::StoreEpochs ControlWorld::put_and_bump(const store::NodeRecord& record) {
  auto json = store::encode_node_record(record);
  // This uses EXPECT rather than ASSERT, because ASSERT cannot return a value; on failure a
  // default StoreEpochs comes back.
  EXPECT_TRUE(json) << json.error().message();
  if (!json) return {};
  auto done = database->write([&](store::Txn& txn) -> std::expected<store::StoreEpochs, store::ControlStoreError> {
    store::StoreEpochs epochs;
    // The counters are read inside the same transaction that writes them. With a stored peer-map
    // epoch of 4 and batch id of 9, this writes and returns 5 and 10; the ACL epoch is read but
    // left as it was.
    TROVANE_TRY_ASSIGN(epochs, store::read_counters(txn));
    epochs.last_peer_map_epoch += 1;
    epochs.last_snapshot_batch_id += 1;
    TROVANE_TRY(store::write_metadata_u64(txn, store::meta::kLastPeerMapEpoch, epochs.last_peer_map_epoch));
    TROVANE_TRY(store::write_metadata_u64(txn, store::meta::kLastSnapshotBatchId, epochs.last_snapshot_batch_id));
    TROVANE_TRY(txn.put(store::Table::Nodes, store::key_of(record.node_id), *json));
    // Commit comes last, so the counters and the record are committed in one transaction.
    TROVANE_TRY(txn.commit());
    return epochs;
  });
  EXPECT_TRUE(done) << done.error().message();
  return done ? *done : store::StoreEpochs{};
}

void ControlWorld::put_epochs(const store::StoreEpochs& epochs) {
  auto done = database->write([&](store::Txn& txn) -> std::expected<void, store::ControlStoreError> {
    TROVANE_TRY(store::write_metadata_u64(txn, store::meta::kLastPeerMapEpoch, epochs.last_peer_map_epoch));
    TROVANE_TRY(store::write_metadata_u64(txn, store::meta::kLastAclPolicyEpoch, epochs.last_acl_policy_epoch));
    TROVANE_TRY(store::write_metadata_u64(txn, store::meta::kLastSnapshotBatchId, epochs.last_snapshot_batch_id));
    return txn.commit();
  });
  ASSERT_TRUE(done) << done.error().message();
}

void ControlWorld::put_undecodable(const NodeId& id) {
  auto done = database->write([&](store::Txn& txn) -> std::expected<void, store::ControlStoreError> {
    // A JSON object cut off after its first key is stored under the node's key.
    if (auto ok = txn.put(store::Table::Nodes, store::key_of(id.bytes), "{\"node_id\":"); !ok) return ok;
    return txn.commit();
  });
  ASSERT_TRUE(done) << done.error().message();
}

void ControlWorld::erase(const NodeId& id) {
  auto done = database->write([&](store::Txn& txn) -> std::expected<void, store::ControlStoreError> {
    if (auto gone = txn.del(store::Table::Nodes, store::key_of(id.bytes)); !gone) {
      // del's error is forwarded as the lambda's error, so the ASSERT below reports it.
      return std::unexpected(std::move(gone).error());
    }
    return txn.commit();
  });
  ASSERT_TRUE(done) << done.error().message();
}

AttachedSession ControlWorld::attach(const NodeId& id, std::vector<std::string> capabilities) {
  // The hub keeps the sender and the test keeps the receiver; the queue holds up to
  // kPushQueueCapacity items.
  auto [tx, rx] = runtime::make_channel<SessionPush>(kPushQueueCapacity);
  const std::uint64_t session_id = attach_control_session(*hub, id, std::move(capabilities), std::move(tx));
  return AttachedSession{session_id, std::move(rx)};
}

const wire::Bytes32& ControlWorld::control_public_key() const { return server->identity->ed25519_public_key(); }

DirectEndpointRegistry& ControlWorld::install_registry() {
  auto registry = std::make_shared<DirectEndpointRegistry>();
  // The hub is given the shared pointer. The returned reference stays valid only while something
  // keeps that registry alive, because the local pointer ends here.
  hub->handles().set_direct_endpoints(registry);
  return *registry;
}

}  // namespace trovane::mesh::control::testing
