#pragma once

// The operator side of the loopback Admin API: where the bearer token and the port come from,
// the checks on ids that go into URL paths, the JSON request bodies, one HTTP/1.1 request per
// connection within one total deadline, and the success envelope. A one-shot command uses it one
// request at a time; it keeps nothing between runs and never prints or logs the token.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/api/documents.hpp"
#include "admin/client/admin_api_args.hpp"
#include "formats/value.hpp"
#include "runtime/clock.hpp"

namespace trovane::admin::client {

inline constexpr std::chrono::seconds kAdminRequestTimeout{5};
inline constexpr std::string_view kAdminTokenEnv = "TROVANE_ADMIN_TOKEN";

// The resolved target of one command run.
struct AdminApiCredentials {
  std::string token;  // trimmed, never empty
  std::chrono::steady_clock::duration timeout = kAdminRequestTimeout;  // connect through the last body byte
  std::uint16_t port = kDefaultAdminPort;                               // on 127.0.0.1, never 0
  bool json = false;
  std::shared_ptr<runtime::Clock> clock = runtime::system_clock();
};

class AdminClientError {
 public:
  enum class Kind : std::uint8_t { InvalidPort, TokenRequired, InvalidPathSegment, ClientBuild, RequestFailed, HttpStatus };

  static AdminClientError invalid_port(std::uint16_t port) { return {Kind::InvalidPort, port, {}, {}}; }
  static AdminClientError token_required() { return {Kind::TokenRequired, 0, {}, {}}; }
  static AdminClientError invalid_path_segment(std::string_view name) {
    return {Kind::InvalidPathSegment, 0, std::string(name), {}};
  }
  static AdminClientError client_build(std::string cause) { return {Kind::ClientBuild, 0, std::move(cause), {}}; }
  static AdminClientError request_failed(std::string cause) { return {Kind::RequestFailed, 0, std::move(cause), {}}; }
  static AdminClientError http_status(unsigned status, std::string body) {
    return {Kind::HttpStatus, status, {}, std::move(body)};
  }

  Kind kind() const { return kind_; }
  unsigned status() const { return number_; }  // HttpStatus: the status; InvalidPort: the port
  const std::string& body() const { return body_; }
  std::string message() const;

 private:
  AdminClientError(Kind kind, unsigned number, std::string text, std::string body)
      : kind_(kind), number_(number), text_(std::move(text)), body_(std::move(body)) {}
  Kind kind_;
  unsigned number_;
  std::string text_;  // segment name or cause
  std::string body_;
};

// `format_admin_client_error`.
inline std::string format_admin_client_error(const AdminClientError& error) { return error.message(); }

// "404 Not Found"; a code without a standard phrase shows "<unknown status code>".
std::string http_status_display(unsigned status);

// White space around, then one leading byte-order mark, then white space again; absent when
// nothing is left.
std::optional<std::string> trim_secret_text(std::string_view text);

// `--admin-token-file` made absolute, else `admin.token` in the state directory when something
// exists there (a symbolic link counts, even a dangling one), else nothing. Error texts are final.
std::expected<std::optional<std::filesystem::path>, std::string> resolve_admin_token_file(
    const std::optional<std::filesystem::path>& flag, const std::optional<std::filesystem::path>& state_dir);

// Token precedence: `--admin-token`, the token file, TROVANE_ADMIN_TOKEN; a source that is empty
// after trimming counts as absent. Error texts are final.
std::expected<AdminApiCredentials, std::string> resolve_admin_api_credentials(
    const MeshAdminApiArgs& args, const std::optional<std::filesystem::path>& state_dir);

std::expected<AdminApiCredentials, AdminClientError> build_admin_api_credentials(std::uint16_t port,
                                                                               std::string_view token);

// The loose check that runs before anything else: "{name} must be a non-empty URL path segment".
std::expected<void, std::string> require_url_path_segment(std::string_view name, std::string_view value);
// "jc_" and at least one more byte of [A-Za-z0-9_-].
std::expected<void, AdminClientError> check_token_id_segment(std::string_view value);
// 1 to 64 hexadecimal digits of either case.
std::expected<void, AdminClientError> check_node_ref_segment(std::string_view value);
std::string replace_path_placeholder(std::string_view route, std::string_view placeholder, std::string_view value);

// The operator states every member but the roles and the label, which the server defaults.
std::string serialize_issue_join_body(const api::IssueJoinRequest& body);
std::string serialize_rename_node_body(std::string_view node_name);
std::string serialize_reason_body(const std::optional<std::string>& reason);

inline constexpr std::string_view kMeshStatusRoute = "/api/v1/mesh/status";
inline constexpr std::string_view kMeshTokensRoute = "/api/v1/mesh/tokens";
inline constexpr std::string_view kMeshJoinCodesRoute = "/api/v1/mesh/join-codes";
inline constexpr std::string_view kMeshTokenRevokeRoute = "/api/v1/mesh/tokens/{token_id}/revoke";
inline constexpr std::string_view kMeshNodeDisableRoute = "/api/v1/mesh/nodes/{node_ref}/disable";
inline constexpr std::string_view kMeshNodeRemoveRoute = "/api/v1/mesh/nodes/{node_ref}/remove";
inline constexpr std::string_view kMeshNodeRenameRoute = "/api/v1/mesh/nodes/{node_ref}/rename";
std::string mesh_nodes_route(bool full);

// A whole answer as it came off the wire.
struct AdminHttpResponse {
  unsigned status = 0;
  std::string body;  // raw bytes
};

// The body of a 2xx answer as UTF-8 text (invalid sequences replaced), else `HttpStatus`.
std::expected<std::string, AdminClientError> read_admin_api_response(AdminHttpResponse response);

// One request on a fresh connection to 127.0.0.1, redirects never followed, all of it within the
// credentials' timeout on their clock. The arguments are copied before the first suspension.
boost::asio::awaitable<std::expected<std::string, AdminClientError>> admin_api_get(const AdminApiCredentials& credentials,
                                                                                  std::string path);
boost::asio::awaitable<std::expected<std::string, AdminClientError>> admin_api_get_nodes(
    const AdminApiCredentials& credentials, bool full);
boost::asio::awaitable<std::expected<std::string, AdminClientError>> admin_api_post_json(
    const AdminApiCredentials& credentials, std::string path, std::string json);

// The `data` of a successful envelope (null when it has none), or the final error text.
std::expected<formats::Value, std::string> unwrap_admin_envelope(std::string_view body);

}  // namespace trovane::admin::client
