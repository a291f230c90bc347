/*
 * Reads the entries of the two list types of the `mesh` section, join tokens and ACL rules, each
 * with a `record::Record` table applied to one entry at a time. `read_list` turns each entry
 * reader into a reader of a whole list. The control table plugs in the list reader for
 * `join_tokens`, and the mesh table plugs in the one for `acl`.
 */
#include "config/mesh_lists.hpp"

#include "formats/record/readers.hpp"
#include "formats/record/record.hpp"

namespace trovane::config {

namespace record = formats::record;

namespace {

constexpr auto read_text_list = &record::read_list<&record::read_string>;

// `token` is the only entry here built with `required`. `max_uses` fills an optional, while the
// expiry and role binding fill plain members.
constexpr record::Record<MeshJoinToken, 5> kJoinTokenRecord{
    "struct MeshJoinToken",
    {{
        record::required<&MeshJoinToken::token, &record::read_string>("token"),
        record::defaulted<&MeshJoinToken::reusable, &record::read_bool>("reusable"),
        record::optional<&MeshJoinToken::max_uses, &record::read_u32>("max_uses"),
        record::defaulted<&MeshJoinToken::expires_at_unix_seconds, &record::read_u64>("expires_at_unix_seconds"),
        record::defaulted<&MeshJoinToken::bind_roles, read_text_list>("bind_roles"),
    }}};

// `from`, `to` and `protocol` all use `required` with the string-list reader. Only `via` is a
// single optional string.
constexpr record::Record<MeshAclRule, 4> kAclRuleRecord{
    "struct MeshAclRule",
    {{
        record::required<&MeshAclRule::from, read_text_list>("from"),
        record::required<&MeshAclRule::to, read_text_list>("to"),
        record::optional<&MeshAclRule::via, &record::read_string>("via"),
        record::required<&MeshAclRule::protocol, read_text_list>("protocol"),
    }}};

}  // namespace

ReadResult<MeshJoinToken> deserialize_mesh_join_token(const formats::Value& value) {
  return record::read(kJoinTokenRecord, value);
}

ReadResult<std::vector<MeshJoinToken>> visit_mesh_join_token_list(const formats::Value& value) {
  return record::read_list<&deserialize_mesh_join_token>(value);
}

ReadResult<MeshAclRule> deserialize_mesh_acl_rule(const formats::Value& value) {
  return record::read(kAclRuleRecord, value);
}

ReadResult<std::vector<MeshAclRule>> visit_mesh_acl_rule_list(const formats::Value& value) {
  return record::read_list<&deserialize_mesh_acl_rule>(value);
}

}  // namespace trovane::config
