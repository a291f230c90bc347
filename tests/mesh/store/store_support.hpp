#pragma once

// Fixtures shared by the control store tests: node identities, open requests, raw edits.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "mesh/store/open_store.hpp"

namespace trovane::mesh::store::testing {

struct TestNode {
  Bytes32 public_key{};
  NodeId id{};
};

// A deterministic identity: the public key is `seed` repeated, the id its BLAKE3 hash.
TestNode test_node(std::uint8_t seed);
const TestNode& control_identity();

// 64 hexadecimal characters derived from `seed`.
std::string wg_key(std::uint8_t seed);

// A configured static join token, arguments in the order bind roles, use limit, expiry, reuse.
inline config::MeshJoinToken static_token(std::string token, std::vector<std::string> bind_roles,
                                          std::optional<std::uint32_t> max_uses,
                                          std::uint64_t expires_at_unix_seconds, bool reusable) {
  config::MeshJoinToken t;
  t.token = std::move(token);
  t.reusable = reusable;
  t.max_uses = max_uses;
  t.expires_at_unix_seconds = expires_at_unix_seconds;
  t.bind_roles = std::move(bind_roles);
  return t;
}

OpenStoreRequest open_request(const std::filesystem::path& store_path);

// Opens and fails the test on error.
OpenedControlStore open_or_fail(const OpenStoreRequest& request);

FirstJoinRequest join_request(const TestNode& node, std::string name,
                              std::vector<std::string> roles = {"edge"},
                              std::vector<std::string> routes = {});

// Opens the raw database (the store must be closed) and runs `edit` in one committed write.
void edit_raw(const std::filesystem::path& store_path, const std::function<void(Txn&)>& edit);

std::string bytes_of(const Bytes32& b);
inline std::string bytes_of(const NodeId& id) { return bytes_of(id.bytes); }
std::string read_file(const std::filesystem::path& path);

}  // namespace trovane::mesh::store::testing

namespace trovane::mesh::store::testing {

// A store in a temporary directory with two reusable static tokens without use limit, "open"
// (roles ["edge"]) and "gw" (roles edge and gateway), and a /24 pool; `reopen` closes it and opens it again, which runs the integrity scan.
class StoreFixture {
 public:
  StoreFixture();
  ~StoreFixture();

  ControlStore& store() { return *opened_.store; }
  const std::filesystem::path& path() const { return path_; }
  OpenStoreRequest& request() { return request_; }

  std::expected<FirstJoinOutcome, ControlStoreError> join(
      std::uint8_t seed, std::string name, std::vector<std::string> roles = {"edge"},
      std::vector<std::string> routes = {}, std::string token = "open", std::uint64_t now = 1000);
  NodeRecord node(std::uint8_t seed);
  void close() { opened_ = {}; }
  // Closes, reopens (fails the test when the store is refused) and returns the epochs.
  StoreEpochs reopen();

 private:
  std::filesystem::path dir_;
  std::filesystem::path path_;
  OpenStoreRequest request_;
  OpenedControlStore opened_;
};

}  // namespace trovane::mesh::store::testing
