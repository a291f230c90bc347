#pragma once

// The one JSON envelope of every Admin API answer, the HTTP response that carries it, and the
// error of the mesh routes with its mapping onto status, code and retry flag.
//
//   success: {"ok":true,"data":{...}}
//   failure: {"ok":false,"error":{"code":"...","message":"...","retryable":false}}

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/store/store_error.hpp"
#include "runtime/broadcast.hpp"

namespace trovane::admin::server {

inline constexpr std::string_view kContentTypeJson = "application/json";
inline constexpr std::string_view kContentTypeText = "text/plain; charset=utf-8";

// One answer of the router. Either a complete body, or (for the live-metrics route) an event
// stream that stays open until its receiver closes or the service stops.
struct AdminResponse {
  unsigned status = 200;
  std::string_view content_type = kContentTypeJson;  // always one of the static texts
  std::string body;
  std::shared_ptr<runtime::BroadcastReceiver<std::string>> event_stream;
  // The connection cannot go on after this answer (the body was abandoned half read).
  bool close_connection = false;
};

AdminResponse admin_json_response(unsigned status, std::string_view content_type, std::string body);
AdminResponse admin_error_response(unsigned status, std::string_view code, std::string_view message, bool retryable);

// `data` is one compact JSON value that the route wrote. A text value that is not UTF-8 makes it
// unwritable as JSON; the answer is then 500 "internal", never a success with partial data.
AdminResponse admin_success_response(unsigned status, std::string data);

struct MeshAdminError {
  enum class Kind : std::uint8_t {
    Unavailable,
    ControlRequired,
    BadRequest,
    NotFound,
    Conflict,
    NodeNameTaken,
    NodeNameAclReferenced,
    // A change after which a join result would no longer fit in a control frame; `text` says by
    // how much.
    PeerMapLimit,
    Internal,
  };
  Kind kind = Kind::Internal;
  std::string text;                 // the message, or the node name of the two name variants
  std::vector<std::string> places;  // NodeNameAclReferenced

  unsigned status() const;
  std::string_view code() const;
  std::string message() const;
  bool retryable() const { return kind == Kind::Unavailable; }

  static MeshAdminError unavailable(std::string text) { return {Kind::Unavailable, std::move(text), {}}; }
  static MeshAdminError control_required() { return {Kind::ControlRequired, {}, {}}; }
  static MeshAdminError bad_request(std::string text) { return {Kind::BadRequest, std::move(text), {}}; }
  static MeshAdminError not_found(std::string text) { return {Kind::NotFound, std::move(text), {}}; }
  static MeshAdminError conflict(std::string text) { return {Kind::Conflict, std::move(text), {}}; }
  static MeshAdminError internal(std::string text) { return {Kind::Internal, std::move(text), {}}; }
  static MeshAdminError mesh_not_enabled() { return unavailable("mesh is not enabled"); }
};

AdminResponse mesh_admin_error_response(const MeshAdminError& error);
MeshAdminError store_error_to_admin_error(const trovane::mesh::store::ControlStoreError& error);

// The answer to a body that is not valid JSON for its route: "invalid JSON body: " and the reader's text.
AdminResponse invalid_json_body_response(std::string_view reader_text);
inline constexpr std::string_view kInvalidJsonBodyPrefix = "invalid JSON body: ";

}  // namespace trovane::admin::server
