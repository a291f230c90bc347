/*
 * Pins the exact JSON of the admin envelope: error bodies carry ok, code, message and retryable in
 * a fixed order, and success bodies wrap the data under ok and data. The tests also fix how
 * MeshAdminError kinds map to HTTP status and retry flag, and how each ControlStoreError kind
 * becomes a MeshAdminError kind and message, using whole-body string comparisons so any reordering
 * or extra whitespace fails.
 */
#include "admin/server/envelope.hpp"

#include <gtest/gtest.h>

namespace trovane::admin::server {
namespace {

using mesh::store::ControlStoreError;
using K = ControlStoreError::Kind;

TEST(AdminEnvelope, ErrorEnvelopeIsCompactWithMembersInOrder) {
  auto r = admin_error_response(404, "not_found", "not found", false);
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.content_type, "application/json");
  // A raw string comparison, so member order and the absence of spaces are both part of the
  // contract.
  EXPECT_EQ(r.body, R"({"ok":false,"error":{"code":"not_found","message":"not found","retryable":false}})");
}

TEST(AdminEnvelope, MessagesAreEscapedByJsonRulesAndKeepUtf8) {
  auto r = admin_error_response(500, "internal", "a\"b\\c\n\u2026", false);
  // Quote, backslash and newline are escaped, while the valid UTF-8 ellipsis passes through
  // unescaped.
  EXPECT_EQ(r.body, "{\"ok\":false,\"error\":{\"code\":\"internal\",\"message\":\"a\\\"b\\\\c\\n\u2026\",\"retryable\":false}}");
  // Bytes that are not UTF-8 (a stored name, say) are shown escaped so the envelope stays JSON.
  auto bad = admin_error_response(500, "internal", "name \xE9", false);
  // The lone byte 0xE9 is not valid UTF-8, so it appears as the literal text \xE9 and the body
  // stays valid JSON.
  EXPECT_EQ(bad.body, R"({"ok":false,"error":{"code":"internal","message":"name \\xE9","retryable":false}})");
}

TEST(AdminEnvelope, DataThatCannotBeWrittenAsJsonIsAnInternalErrorNotAnEmptySuccess) {
  auto ok = admin_success_response(201, R"({"a":1})");
  EXPECT_EQ(ok.status, 201u);
  EXPECT_EQ(ok.body, R"({"ok":true,"data":{"a":1}})");

  // A 0xFF byte in the data cannot be valid JSON text, so the success wrapper must turn it into a
  // 500 internal error rather than a success body.
  auto r = admin_success_response(200, "{\"node_name\":\"\xFF\"}");
  EXPECT_EQ(r.status, 500u);
  EXPECT_NE(r.body.find(R"("code":"internal")"), std::string::npos);
  EXPECT_EQ(r.body.find(R"("ok":true)"), std::string::npos);
}

TEST(AdminEnvelope, MeshAdminErrorsMapToStatusCodeAndRetryFlag) {
  struct Case {
    MeshAdminError error;
    unsigned status;
    std::string_view body;
  };
  // Of these cases only mesh_unavailable (503) is retryable. ACL references are joined with ", "
  // and followed by a fixed instruction to remove the reference and restart control.
  const Case cases[] = {
      {MeshAdminError::mesh_not_enabled(), 503,
       R"({"ok":false,"error":{"code":"mesh_unavailable","message":"mesh is not enabled","retryable":true}})"},
      {MeshAdminError::control_required(), 403,
       R"({"ok":false,"error":{"code":"control_required","message":"this mesh admin operation requires a control node","retryable":false}})"},
      {MeshAdminError{MeshAdminError::Kind::NodeNameTaken, "db", {}}, 409,
       R"({"ok":false,"error":{"code":"mesh_node_name_taken","message":"node_name `db` is already taken by another node","retryable":false}})"},
      {MeshAdminError{MeshAdminError::Kind::NodeNameAclReferenced, "db", {"group ops", "rule 2 from"}}, 409,
       R"({"ok":false,"error":{"code":"mesh_node_name_acl_referenced","message":"node_name `db` is referenced by the active ACL policy at group ops, rule 2 from; remove the reference and restart control, then rename","retryable":false}})"},
      {MeshAdminError::internal("x"), 500, R"({"ok":false,"error":{"code":"internal","message":"x","retryable":false}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = mesh_admin_error_response(c.error);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(AdminEnvelope, StoreErrorsMapByKind) {
  ControlStoreError taken = ControlStoreError::with_text(K::NodeNameTaken, "db");
  ControlStoreError missing = ControlStoreError::with_text(K::NodeNotFound, "ab12");
  ControlStoreError exists = ControlStoreError::with_text(K::JoinTokenExists, "jc_x");
  ControlStoreError unknown = ControlStoreError::with_text(K::JoinTokenNotFound, "jc_y");
  ControlStoreError hash = ControlStoreError::with_text(K::JoinTokenHashConflict, "0a0b0c0d");
  ControlStoreError spec = ControlStoreError::with_text(K::JoinTokenSpecInvalid, "max_uses must be >= 1 when present");
  ControlStoreError changed = ControlStoreError::with_text(K::MeshIpChanged, "100.64.0.9");
  changed.text2 = "ab12";
  changed.text3 = "ef34";
  // The stored address is shown in the message as the expected IP; text holds the found IP, and
  // text2 and text3 fill the node id around an ellipsis.
  changed.address = 0x64400005;
  ControlStoreError corrupt = ControlStoreError::corrupted("x");
  struct Case {
    ControlStoreError error;
    MeshAdminError::Kind kind;
    std::string message;
  };
  // Store errors collapse into four admin kinds: taken, disabled, existing or changed things
  // become Conflict, missing ones NotFound, an invalid spec BadRequest, and corruption Internal.
  // The spec message passes through unchanged.
  const Case cases[] = {
      {taken, MeshAdminError::Kind::Conflict, "node_name `db` already taken"},
      {missing, MeshAdminError::Kind::NotFound, "node ab12 not found"},
      {ControlStoreError::simple(K::NodeDisabled), MeshAdminError::Kind::Conflict, "node is disabled"},
      {ControlStoreError::mesh_ip_taken(0x64400001), MeshAdminError::Kind::Conflict, "mesh IP 100.64.0.1 already taken"},
      {exists, MeshAdminError::Kind::Conflict, "dynamic join token `jc_x` already exists"},
      {unknown, MeshAdminError::Kind::NotFound, "dynamic join token `jc_y` not found"},
      {hash, MeshAdminError::Kind::Conflict, "join token hash conflict: 0a0b0c0d"},
      {spec, MeshAdminError::Kind::BadRequest, "max_uses must be >= 1 when present"},
      {changed, MeshAdminError::Kind::Conflict, "mesh IP for NodeId ab12\u2026ef34 changed: expected 100.64.0.5, found 100.64.0.9"},
      {ControlStoreError::pool_exhausted({0x64400000, 30}, 2), MeshAdminError::Kind::Conflict,
       "address pool 100.64.0.0/30 has no free slot (all 2 usable addresses taken)"},
      {corrupt, MeshAdminError::Kind::Internal, "state corrupted: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto mapped = store_error_to_admin_error(c.error);
    EXPECT_EQ(mapped.kind, c.kind);
    EXPECT_EQ(mapped.message(), c.message);
  }
}

}  // namespace
}  // namespace trovane::admin::server
