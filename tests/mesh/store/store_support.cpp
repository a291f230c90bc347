/*
 * Helpers for the control store tests: deterministic node identities and WireGuard key text, open
 * and join requests, raw database edits, and the StoreFixture lifecycle. A fixture creates a
 * temporary directory, opens a store there with two static tokens, and on destruction closes the
 * store before deleting the directory. Failures are reported through gtest assertions, and the
 * helpers then return empty values.
 */
#include "mesh/store/store_support.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace trovane::mesh::store::testing {

TestNode test_node(std::uint8_t seed) {
  TestNode n;
  n.public_key.fill(seed);
  n.id = NodeId{blake3_hash(n.public_key)};
  return n;
}

// A function-local static built once, so every store opened through open_request records the same
// control identity, and reopening matches it.
const TestNode& control_identity() {
  static const TestNode node = test_node(0xc0);
  return node;
}

// Byte i is seed + i, wrapping at 256, written as two lowercase hex digits. For example, seed 0xff
// gives "ff0001...".
std::string wg_key(std::uint8_t seed) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; ++i) {
    auto b = static_cast<std::uint8_t>(seed + i);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

OpenStoreRequest open_request(const std::filesystem::path& store_path) {
  OpenStoreRequest r;
  r.control_state_path = store_path;
  r.control_address_pool = Ipv4Network{(10u << 24), 24};
  r.mesh_domain = "mesh.test";
  r.control_node_id = control_identity().id;
  r.control_public_key = control_identity().public_key;
  return r;
}

OpenedControlStore open_or_fail(const OpenStoreRequest& request) {
  auto opened = open_control_store(request);
  if (!opened) {
    ADD_FAILURE() << opened.error().message();
    // On failure a default OpenedControlStore is returned, whose store is null; reopen checks for
    // this.
    return {};
  }
  return std::move(*opened);
}

FirstJoinRequest join_request(const TestNode& node, std::string name,
                              std::vector<std::string> roles, std::vector<std::string> routes) {
  FirstJoinRequest r;
  // test_node fills the key with the seed, so the WireGuard key depends only on the seed.
  r.wireguard_public_key = wg_key(node.public_key[0]);
  r.node_name = std::move(name);
  r.roles = std::move(roles);
  r.capabilities = {"relay-udp", "direct"};
  r.advertised_routes = std::move(routes);
  r.ed25519_public_key = node.public_key;
  return r;
}

void edit_raw(const std::filesystem::path& store_path, const std::function<void(Txn&)>& edit) {
  auto db = Database::open(store_path);
  // A failed ASSERT here returns only from this helper, not from the calling test.
  ASSERT_TRUE(db) << db.error().message();
  auto done = (*db)->write([&](Txn& txn) -> std::expected<void, ControlStoreError> {
    if (auto ok = (*db)->open_tables(txn); !ok) return ok;
    edit(txn);
    return txn.commit();
  });
  ASSERT_TRUE(done) << done.error().message();
}

std::string bytes_of(const Bytes32& b) { return std::string(b.begin(), b.end()); }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace trovane::mesh::store::testing

namespace trovane::mesh::store::testing {

StoreFixture::StoreFixture() {
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
  char tmpl[] = "/tmp/trovane-store-XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  path_ = dir_ / "mesh-control.lmdb";
  request_ = open_request(path_);
  // Both static tokens are reusable with no use limit and no expiry: "open" has no bind roles
  // given, and "gw" has edge and gateway.
  request_.join_tokens = {static_token("open", {}, {}, 0, true), static_token("gw", {"edge", "gateway"}, {}, 0, true)};
  opened_ = open_or_fail(request_);
}

StoreFixture::~StoreFixture() {
  // The store is closed before its directory is removed. The error_code overload keeps the
  // destructor from throwing.
  opened_ = {};
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::expected<FirstJoinOutcome, ControlStoreError> StoreFixture::join(
    std::uint8_t seed, std::string name, std::vector<std::string> roles,
    std::vector<std::string> routes, std::string token, std::uint64_t now) {
  auto node = test_node(seed);
  // The identity comes from the seed, the token text is hashed, and the address pool is taken from
  // the open request.
  return opened_.store->first_join(hash_join_token(token), node.id, now,
                                   *opened_.static_join_tokens, *request_.control_address_pool,
                                   join_request(node, std::move(name), std::move(roles),
                                                std::move(routes)));
}

NodeRecord StoreFixture::node(std::uint8_t seed) {
  auto r = opened_.store->get_node(test_node(seed).id);
  // A failed read and a missing node both fail the test and yield a default record.
  if (!r || !*r) {
    ADD_FAILURE() << "node " << int(seed) << " not readable";
    return {};
  }
  return **r;
}

StoreEpochs StoreFixture::reopen() {
  // Resetting first closes the old handle, so two handles to the same file never exist at once.
  opened_ = {};
  opened_ = open_or_fail(request_);
  if (!opened_.store) return {};
  return *opened_.store->read_epochs();
}

}  // namespace trovane::mesh::store::testing
