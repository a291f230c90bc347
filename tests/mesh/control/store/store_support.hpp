#pragma once

// Fixtures shared by the control store tests: node identities, open requests, raw edits.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "mesh/control/store/open_store.hpp"

namespace trovane::mesh::control::store::testing {

struct TestNode {
  Bytes32 public_key{};
  NodeId id{};
};

// A deterministic identity: the public key is `seed` repeated, the id its BLAKE3 hash.
TestNode test_node(std::uint8_t seed);
const TestNode& control_identity();

// 64 hexadecimal characters derived from `seed`.
std::string wg_key(std::uint8_t seed);

OpenStoreRequest open_request(const std::filesystem::path& store_path);

// Opens and fails the test on error.
OpenedControlStore open_or_fail(const OpenStoreRequest& request);

FirstJoinRequest join_request(const TestNode& node, std::string name,
                              std::vector<std::string> roles = {"edge"},
                              std::vector<std::string> routes = {});

// Opens the raw database (the store must be closed) and runs `edit` in one committed write.
void edit_raw(const std::filesystem::path& store_path, const std::function<void(Txn&)>& edit);

std::string bytes_of(const Bytes32& b);
std::string read_file(const std::filesystem::path& path);

}  // namespace trovane::mesh::control::store::testing
