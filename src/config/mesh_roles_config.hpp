#pragma once

// The tables of the two server roles of the mesh: `mesh.control`, `mesh.relay`, and the TLS file
// pair each may hold under `tls`. Addresses and paths are kept as written; validation parses them,
// and a relative path is resolved only when the file is opened.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/mesh_lists.hpp"
#include "config/read_error.hpp"
#include "formats/value.hpp"

namespace trovane::config {

enum class DataQueueOverflowPolicy : std::uint8_t { DropOldest, DropNewest };

struct MeshTlsConfig {
  std::string cert_path;  // required
  std::string key_path;   // required
  friend bool operator==(const MeshTlsConfig&, const MeshTlsConfig&) = default;
};

struct MeshControlConfig {
  std::string listen;  // required
  std::optional<std::string> state_path;
  std::vector<MeshJoinToken> join_tokens;
  std::optional<MeshTlsConfig> tls;  // required in the positional form
  friend bool operator==(const MeshControlConfig&, const MeshControlConfig&) = default;
};

struct MeshRelayConfig {
  std::string listen;  // required
  std::optional<std::string> id;
  std::string public_endpoint;  // required
  std::uint32_t max_conns_per_node = 16;
  std::uint32_t data_queue_capacity = 256;
  DataQueueOverflowPolicy data_queue_overflow_policy = DataQueueOverflowPolicy::DropOldest;
  std::uint32_t idle_timeout_secs = 600;
  std::optional<MeshTlsConfig> tls;  // required in the positional form
  friend bool operator==(const MeshRelayConfig&, const MeshRelayConfig&) = default;
};

std::string_view data_queue_overflow_policy_name(DataQueueOverflowPolicy policy);

ReadResult<MeshControlConfig> deserialize_mesh_control_config(const formats::Value& value);
ReadResult<MeshRelayConfig> deserialize_mesh_relay_config(const formats::Value& value);
ReadResult<MeshTlsConfig> deserialize_mesh_tls_config(const formats::Value& value);
ReadResult<DataQueueOverflowPolicy> deserialize_data_queue_overflow_policy(const formats::Value& value);

}  // namespace trovane::config
