/*
 * Pins signed snapshot bodies and the join result byte for byte against golden files in the source
 * tree, and has an external Python script check the snapshot signatures. put_golden_state seeds a
 * ControlWorld with fixed records, epochs and ACL policy; each test builds messages, strips the
 * 4-byte length prefix with body_of and hands the body to expect_golden. Both tests compare
 * against the same peer map and ACL golden files, so the pair built for joins must carry exactly
 * the bytes that the direct builders produce.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/wait.h>

#include "commons/crypto/hex.hpp"
#include "control_world_support.hpp"
#include "mesh/control/snapshots.hpp"
#include "support/binary.hpp"

namespace trovane::mesh::control {
namespace {

using testing::active_record;
using testing::ControlWorld;
using testing::node;

const std::filesystem::path kGoldenDir = trovane::testing::source_dir() / "tests/mesh/control/golden";

template <class Message>
std::string body_of(const SharedMessage<Message>& shared) {
  // A frame is a 4-byte length prefix followed by the body; when it is missing, this check fails
  // and a four-zero-byte placeholder makes substr(4) return an empty string instead of throwing.
  EXPECT_TRUE(shared->frame.has_value());
  return shared->frame.value_or(std::string(4, '\0')).substr(4);
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Compares with the stored golden file; TROVANE_UPDATE_GOLDEN=1 rewrites it instead.
void expect_golden(const std::string& name, const std::string& body) {
  const auto path = kGoldenDir / name;
  // Only the presence of the variable is checked, so any value, even "0", rewrites the file
  // instead of comparing.
  if (std::getenv("TROVANE_UPDATE_GOLDEN")) {
    // The trailing newline written here is why the comparison below appends one to the body.
    std::ofstream(path, std::ios::binary) << body << "\n";
    return;
  }
  EXPECT_EQ(read_text(path), body + "\n") << name << " differs; the signed bytes of a snapshot changed";
}

// The ACL snapshot below is built with 5 and 21, the same values as the last two of these epochs.
const store::StoreEpochs kGoldenEpochs{12, 5, 21};

// Fixed inputs: every field of the snapshots is exercised once, and nothing depends on the run
// (fixed seed, fixed clock, fixed records).
void put_golden_state(ControlWorld& world) {
  store::NodeRecord gateway = active_record(0x10);
  gateway.roles = {"edge", "gateway"};
  gateway.advertised_routes = {"10.9.0.0/16", "192.168.4.0/24"};
  gateway.capabilities = {"liveness_v1", "direct_path_v1"};
  gateway.key_epoch = 3;
  gateway.last_seen_unix = 1'700'000'123;
  world.put(gateway);
  world.put(active_record(0x20));
  world.put_epochs(kGoldenEpochs);
  world.server->acl_policy->store(testing::sample_policy());
}

TEST(SnapshotGolden, SignedSnapshotsMatchAndVerifyIndependently) {
  ControlWorld world;
  put_golden_state(world);

  DirectEndpointRegistry& registry = world.install_registry();
  registry.candidates[node(0x20)] = {
      {*commons::net::parse_socket_address("203.0.113.7:41641"), 1'700'000'100, wire::CandidateSource::ServerReflexiveStun},
      {*commons::net::parse_socket_address("[2001:db8::20]:41641"), 1'700'000'101, wire::CandidateSource::SelfReported}};
  registry.endpoint_epoch = 4;

  auto peer_map = build_peer_map_snapshot(*world.server, kGoldenEpochs);
  ASSERT_TRUE(peer_map);
  auto direct = build_direct_endpoint_snapshot(*world.server, registry);
  ASSERT_TRUE(direct);
  const std::string peer_map_body = body_of(share_message(std::move(*peer_map)));
  const std::string acl_body = body_of(share_message(build_acl_snapshot(*world.server, 5, 21)));
  const std::string direct_body = body_of(share_message(std::move(*direct)));
  expect_golden("peer_map_snapshot.json", peer_map_body);
  expect_golden("acl_snapshot.json", acl_body);
  expect_golden("direct_endpoint_snapshot.json", direct_body);

  // The script reads the golden files from disk, so in update mode it verifies the bytes just
  // written.
  const std::string command =
      "python3 " + (kGoldenDir / "verify_snapshots.py").string() + " " +
      commons::crypto::hex_encode(world.control_public_key()) + " " + (kGoldenDir / "peer_map_snapshot.json").string() +
      " " + (kGoldenDir / "acl_snapshot.json").string() + " " + (kGoldenDir / "direct_endpoint_snapshot.json").string();
  // std::system returns a wait status, which is why it is decoded with WIFEXITED and WEXITSTATUS.
  const int status = std::system(command.c_str());
  // A script killed by a signal fails here rather than being skipped.
  ASSERT_TRUE(WIFEXITED(status)) << command;
  // 77: the script runs but `cryptography` is missing; 127: no python3 at all.
  if (WEXITSTATUS(status) == 77 || WEXITSTATUS(status) == 127) {
    GTEST_SKIP() << "python3 with cryptography not available: signatures not checked independently";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << command;
}

// What a joining node is sent from the pair built for joins: the join result around the pair's
// snapshots, and the pair's own frames after it. Each is pinned byte for byte.
TEST(SnapshotGolden, JoinResultAroundThePairForJoinsMatches) {
  ControlWorld world;
  put_golden_state(world);
  world.server->relay_endpoints = {wire::Endpoint{"relay-b", "relay-b.example:7444"},
                                   wire::Endpoint{"relay-a", "relay-a.example:443"}};
  auto pair = fresh_snapshot_pair(*world.hub, node(0x20), kGoldenEpochs);
  ASSERT_TRUE(pair) << pair.error().message();
  auto framed = join_result_frame(*world.server, node(0x20), wire::Ipv4Address{0x0a4d0020u}, *pair);
  ASSERT_TRUE(framed) << framed.error().message();
  // The frame is kept as head, a shared middle and a tail; joining them gives the bytes a node
  // receives.
  const std::string frame = framed->frame.head + std::string(framed->frame.shared) + framed->frame.tail;
  ASSERT_GE(frame.size(), 4u);
  const std::string body = frame.substr(4);
  // The prefix is the body length as a big-endian 32-bit number: a 300-byte body gives bytes 00 00
  // 01 2C.
  const std::string prefix = {static_cast<char>(body.size() >> 24), static_cast<char>(body.size() >> 16),
                              static_cast<char>(body.size() >> 8), static_cast<char>(body.size())};
  EXPECT_EQ(frame.substr(0, 4), prefix);
  expect_golden("join_result.json", body);
  expect_golden("peer_map_snapshot.json", body_of(pair->peer_map));
  expect_golden("acl_snapshot.json", body_of(pair->acl));
}

}  // namespace
}  // namespace trovane::mesh::control
