#pragma once

// Entries of the two lists of the `mesh` section: static join tokens
// (`[[mesh.control.join_tokens]]`) and static ACL rules (`[[mesh.acl]]`). Entries are kept in file
// order, duplicates included; their contents are judged by validation, not here.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/read_error.hpp"
#include "formats/value.hpp"

namespace trovane::config {

struct MeshJoinToken {
  std::string token;                      // required
  bool reusable = false;
  std::optional<std::uint32_t> max_uses;  // none: no limit
  std::uint64_t expires_at_unix_seconds = 0;  // 0: never expires
  std::vector<std::string> bind_roles;    // empty: admits exactly the `edge` role
  friend bool operator==(const MeshJoinToken&, const MeshJoinToken&) = default;
};

struct MeshAclRule {
  std::vector<std::string> from;      // required
  std::vector<std::string> to;        // required
  std::optional<std::string> via;
  std::vector<std::string> protocol;  // required
  friend bool operator==(const MeshAclRule&, const MeshAclRule&) = default;
};

ReadResult<MeshJoinToken> deserialize_mesh_join_token(const formats::Value& value);
ReadResult<std::vector<MeshJoinToken>> visit_mesh_join_token_list(const formats::Value& value);
ReadResult<MeshAclRule> deserialize_mesh_acl_rule(const formats::Value& value);
ReadResult<std::vector<MeshAclRule>> visit_mesh_acl_rule_list(const formats::Value& value);

}  // namespace trovane::config
