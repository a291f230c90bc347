/*
 * Builds the HTTP answers of the Admin API in its JSON envelope and maps mesh and store errors
 * onto them. Error answers go through api::write_document with the message made printable. Success
 * answers splice the route's already written data into a fixed prefix after a UTF-8 check.
 * MeshAdminError supplies status, code, message and retry flag, and store_error_to_admin_error
 * turns store failures into those errors with readable messages.
 */
#include "admin/server/envelope.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "admin/api/documents.hpp"
#include "commons/text.hpp"
#include "commons/utf8.hpp"
#include "formats/json/writer.hpp"

namespace trovane::admin::server {

namespace json = formats::json;
using mesh::store::ControlStoreError;

namespace {

constexpr std::string_view kUnwritableBody =
    "response body could not be written as JSON: a text value is not valid UTF-8";

// Texts from the store or a peer may hold bytes that are not UTF-8; they are shown escaped so
// that the envelope itself stays valid JSON.
std::string printable(std::string_view text) {
  // Valid UTF-8 is kept as is; anything else is replaced by its debug-escaped form rather than
  // dropped.
  if (commons::is_valid_utf8(text)) return std::string(text);
  return commons::debug_escape(text);
}

}  // namespace

AdminResponse admin_json_response(unsigned status, std::string_view content_type, std::string body) {
  AdminResponse r;
  r.status = status;
  r.content_type = content_type;
  r.body = std::move(body);
  return r;
}

AdminResponse admin_error_response(unsigned status, std::string_view code, std::string_view message, bool retryable) {
  // The message passes through printable while the code is copied unchanged; the envelope's ok
  // flag is always false here.
  api::ErrorEnvelope envelope{false, {std::string(code), printable(message), retryable}};
  std::string out = api::write_document(api::kErrorEnvelope, envelope);
  return admin_json_response(status, kContentTypeJson, std::move(out));
}

AdminResponse admin_success_response(unsigned status, std::string data) {
  // Only UTF-8 validity is checked, not that `data` is JSON; the data is spliced in as text.
  if (!commons::is_valid_utf8(data)) return admin_error_response(500, "internal", kUnwritableBody, false);
  std::string out;
  // The fixed text around the data is 19 characters, so 20 extra avoids a reallocation; data
  // {"n":1} gives {"ok":true,"data":{"n":1}}.
  out.reserve(data.size() + 20);
  out += R"({"ok":true,"data":)";
  out += data;
  out += '}';
  return admin_json_response(status, kContentTypeJson, std::move(out));
}

unsigned MeshAdminError::status() const {
  switch (kind) {
    case Kind::Unavailable: return 503;
    case Kind::ControlRequired: return 403;
    case Kind::BadRequest: return 400;
    case Kind::NotFound: return 404;
    // All four conflict-like kinds share 409 and differ only in their code.
    case Kind::Conflict:
    case Kind::NodeNameTaken:
    case Kind::NodeNameAclReferenced:
    case Kind::PeerMapLimit: return 409;
    case Kind::Internal: return 500;
  }
  // Reached only for a value outside the named kinds, which is then treated as internal.
  return 500;
}

std::string_view MeshAdminError::code() const {
  switch (kind) {
    case Kind::Unavailable: return "mesh_unavailable";
    case Kind::ControlRequired: return "control_required";
    case Kind::BadRequest: return "bad_request";
    case Kind::NotFound: return "not_found";
    case Kind::Conflict: return "conflict";
    case Kind::NodeNameTaken: return "mesh_node_name_taken";
    case Kind::NodeNameAclReferenced: return "mesh_node_name_acl_referenced";
    case Kind::PeerMapLimit: return "mesh_peer_map_limit";
    case Kind::Internal: return "internal";
  }
  return "internal";
}

std::string MeshAdminError::message() const {
  switch (kind) {
    // This fixed text ignores `text`, while the two name kinds below use `text` as the node name.
    case Kind::ControlRequired: return "this mesh admin operation requires a control node";
    case Kind::NodeNameTaken: return fmt::format("node_name `{}` is already taken by another node", text);
    case Kind::NodeNameAclReferenced:
      // For name "db" and places {"a", "b"} the message names the places as "a, b".
      return fmt::format(
          "node_name `{}` is referenced by the active ACL policy at {}; remove the reference and restart control, "
          "then rename",
          text, fmt::join(places, ", "));
    default: return text;
  }
}

AdminResponse mesh_admin_error_response(const MeshAdminError& error) {
  // Only Unavailable errors are retryable, so only 503 answers carry retryable true.
  return admin_error_response(error.status(), error.code(), error.message(), error.retryable());
}

MeshAdminError store_error_to_admin_error(const ControlStoreError& e) {
  using K = ControlStoreError::Kind;
  using mesh::store::format_ipv4;
  switch (e.kind) {
    // The store's name clash becomes the generic Conflict kind with code "conflict", not the
    // NodeNameTaken kind with its own code.
    case K::NodeNameTaken: return MeshAdminError::conflict(fmt::format("node_name `{}` already taken", e.text));
    case K::NodeNotFound: return MeshAdminError::not_found(fmt::format("node {} not found", e.text));
    case K::NodeDisabled: return MeshAdminError::conflict("node is disabled");
    case K::StaleRoles: return MeshAdminError::conflict("concurrent role change; retry");
    case K::MeshIpTaken:
      return MeshAdminError::conflict(fmt::format("mesh IP {} already taken", format_ipv4(e.address)));
    case K::RouteAdvertiseRejected: return MeshAdminError::bad_request(e.text);
    // This is the only mapping to PeerMapLimit: status 409, code mesh_peer_map_limit, with the
    // store's own message as text.
    case K::PeerMapTooLarge: return MeshAdminError{MeshAdminError::Kind::PeerMapLimit, e.message(), {}};
    // Join-token failures split by status: invalid, expired and role-mismatched tokens are 400,
    // and a consumed one is 409.
    case K::JoinTokenInvalid: return MeshAdminError::bad_request("join token invalid");
    case K::JoinTokenConsumed: return MeshAdminError::conflict("join token consumed");
    case K::JoinTokenExpired: return MeshAdminError::bad_request("join token expired");
    case K::JoinTokenRoleMismatch: return MeshAdminError::bad_request("join token role mismatch");
    case K::JoinTokenSpecInvalid: return MeshAdminError::bad_request(e.text);
    case K::JoinTokenExists:
      return MeshAdminError::conflict(fmt::format("dynamic join token `{}` already exists", e.text));
    case K::JoinTokenNotFound:
      return MeshAdminError::not_found(fmt::format("dynamic join token `{}` not found", e.text));
    case K::JoinTokenHashConflict: return MeshAdminError::conflict(fmt::format("join token hash conflict: {}", e.text));
    case K::MeshIpChanged:
      return MeshAdminError::conflict(fmt::format("mesh IP for NodeId {}\u2026{} changed: expected {}, found {}",
                                                  e.text2, e.text3, format_ipv4(e.address), e.text));
    case K::AddressPoolExhausted:
      // For a store error whose number is 253 the message ends "(all 253 usable addresses taken)";
      // the pool is printed masked.
      return MeshAdminError::conflict(
          fmt::format("address pool {} has no free slot (all {} usable addresses taken)",
                      mesh::store::format_cidr(e.pool.masked()), e.number));
    case K::AddressPoolTooSmall:
      return MeshAdminError::conflict(fmt::format(
          "address pool {} is too small", mesh::store::format_cidr(e.pool.masked())));
    // Every store kind not listed above becomes an internal 500 with the store's message.
    default: return MeshAdminError::internal(e.message());
  }
}

AdminResponse invalid_json_body_response(std::string_view reader_text) {
  // This is always 400 bad_request and not retryable; the reader's text, after the prefix, is made
  // printable like any other message.
  return admin_error_response(400, "bad_request", std::string(kInvalidJsonBodyPrefix) + std::string(reader_text),
                              false);
}

}  // namespace trovane::admin::server
