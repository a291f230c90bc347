/*
 * Turns command-line Admin API options into credentials, checks and fills URL path segments,
 * serializes request bodies, and carries out one HTTP request per call against the loopback Admin
 * API. Credentials come from resolve_admin_api_credentials, which picks a token from the flag,
 * then the token file, then the environment, and finishes through build_admin_api_credentials.
 * admin_api_get and admin_api_post_json hand their values to send_request, which writes the raw
 * HTTP/1.1 text and runs exchange under one deadline. read_admin_api_response then turns the
 * status into text or an HttpStatus error, and unwrap_admin_envelope pulls `data` out of the JSON.
 * Nothing is kept between calls beyond the constants.
 */
#include "admin/client/admin_client.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "admin/api/documents.hpp"
#include "commons/os_error.hpp"
#include "commons/storage/managed_file.hpp"
#include "commons/storage/path_text.hpp"
#include "commons/storage/storage_paths.hpp"
#include "commons/unicode.hpp"
#include "commons/utf8.hpp"
#include "formats/json/parser.hpp"
#include "formats/text_position.hpp"
#include "runtime/deadline.hpp"

namespace trovane::admin::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using commons::storage::display_path;

namespace {

// Makes each awaited operation finish with its error code inside a tuple instead of throwing, so
// every connect, write or read failure becomes a returned text.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Far above any listing a mesh holds; only a runaway peer reaches it.
constexpr std::uint64_t kMaxResponseBody = 256ull * 1024 * 1024;

// Returns an empty view for any code not listed, for example 299 or 599, which http_status_display
// replaces with its "<unknown status code>" text.
std::string_view standard_reason_phrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// Compares ranges of the basic character set directly, so the result never depends on the locale.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A header value cannot carry a control byte other than tab (a CR or LF would start a header of
// the caller's choosing).
bool is_header_value_safe(std::string_view value) {
  // Every byte is checked, including ones past the first bad one; tab is the only control byte
  // allowed, and DEL (0x7F) is rejected too.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::string request_failure_text(std::string_view step, const boost::system::error_code& ec) {
  return fmt::format("{}: {}", step, commons::io_error_text(ec));
}

// Connects, writes the request and reads the whole answer; no deadline of its own.
asio::awaitable<std::expected<AdminHttpResponse, std::string>> exchange(std::uint16_t port, std::string request) {
  // The socket runs on the calling coroutine's executor, so it lives and is closed within this one
  // frame.
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  // Only the IPv4 loopback address is used; the port is the only part that varies.
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  auto connect_op = socket.async_connect(endpoint, kTuple);
  auto [connect_ec] = co_await std::move(connect_op);
  if (connect_ec) co_return std::unexpected(request_failure_text(fmt::format("connect to 127.0.0.1:{}", port), connect_ec));
  auto write_op = asio::async_write(socket, asio::buffer(request), kTuple);
  auto [write_ec, written] = co_await std::move(write_op);
  (void)written;
  if (write_ec) co_return std::unexpected(request_failure_text("send request", write_ec));

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxResponseBody);
  auto read_op = http::async_read(socket, buffer, parser, kTuple);
  auto [read_ec, read] = co_await std::move(read_op);
  (void)read;
  if (read_ec) co_return std::unexpected(request_failure_text("read response", read_ec));
  // The shutdown error is thrown away because the whole response has already been read and nothing
  // more depends on the socket.
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  auto& message = parser.get();
  // Any status is returned as is, including 3xx; judging it is left to read_admin_api_response.
  co_return AdminHttpResponse{message.result_int(), std::move(message.body())};
}

asio::awaitable<std::expected<std::string, AdminClientError>> send_request(AdminApiCredentials credentials,
                                                                           std::string method, std::string path,
                                                                           std::optional<std::string> json) {
  // The token is checked before the request text is built, so a token with CR or LF never reaches
  // the header lines.
  if (!is_header_value_safe(credentials.token)) {
    co_return std::unexpected(AdminClientError::request_failed("admin token cannot be sent in an HTTP header"));
  }
  // Header names are lower case and no connection header is sent; each request gets its own
  // socket, which exchange shuts down after reading.
  std::string request = fmt::format("{} {} HTTP/1.1\r\nhost: 127.0.0.1:{}\r\nauthorization: Bearer {}\r\n", method,
                                    path, credentials.port, credentials.token);
  // Only bodies that are present get content-type and content-length; a GET ends right after the
  // blank line with no length header.
  if (json) {
    request += fmt::format("content-type: application/json\r\ncontent-length: {}\r\n\r\n", json->size());
    request += *json;
  } else {
    request += "\r\n";
  }
  runtime::Clock& clock = *credentials.clock;
  // The deadline is taken once, after the text is built, so connecting, writing and reading all
  // share one budget rather than each getting a fresh timeout.
  const auto deadline = clock.steady_now() + credentials.timeout;
  auto exchanged = exchange(credentials.port, std::move(request));
  auto raced = runtime::run_with_deadline(clock, deadline, std::move(exchanged));
  auto result = co_await std::move(raced);
  // An empty result from the race is read as the deadline running out; with a 1500 ms timeout the
  // message reads "request timed out after 1.5s".
  if (!result) {
    const auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(credentials.timeout).count() / 1000.0;
    co_return std::unexpected(AdminClientError::request_failed(fmt::format("request timed out after {}s", seconds)));
  }
  auto& answer = *result;
  // The inner expected carries exchange's own failure text, which is wrapped as RequestFailed
  // apart from the timeout case.
  if (!answer) co_return std::unexpected(AdminClientError::request_failed(std::move(answer.error())));
  co_return read_admin_api_response(std::move(*answer));
}

}  // namespace

std::string AdminClientError::message() const {
  switch (kind_) {
    case Kind::InvalidPort:
      return fmt::format("admin port must be in 1..=65535, got {}", number_);
    case Kind::TokenRequired:
      return "admin token is required; pass --admin-token, --admin-token-file, or set TROVANE_ADMIN_TOKEN";
    case Kind::InvalidPathSegment:
      return fmt::format("admin {} path segment is invalid", text_);
    case Kind::ClientBuild:
      return fmt::format("failed to build admin client: {}", text_);
    case Kind::RequestFailed:
      return fmt::format("admin HTTP request failed: {}", text_);
    case Kind::HttpStatus:
      // The colon and body are added only when the server sent a body, so a bare 404 reads "admin
      // HTTP returned 404 Not Found".
      if (body_.empty()) return fmt::format("admin HTTP returned {}", http_status_display(number_));
      return fmt::format("admin HTTP returned {}: {}", http_status_display(number_), body_);
  }
  // Reached only for a kind value outside the enumerators.
  return {};
}

std::string http_status_display(unsigned status) {
  std::string_view phrase = standard_reason_phrase(status);
  // The {:03} pads the code to three digits, so 0 shows as "000 <unknown status code>".
  return fmt::format("{:03} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

std::optional<std::string> trim_secret_text(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  std::string_view trimmed = commons::unicode_trim(text);
  // Only one byte-order mark is removed, and only if it comes first after trimming; " \xEF\xBB\xBF
  // abc " becomes "abc".
  if (trimmed.starts_with(kBom)) trimmed = commons::unicode_trim(trimmed.substr(kBom.size()));
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::expected<std::optional<std::filesystem::path>, std::string> resolve_admin_token_file(
    const std::optional<std::filesystem::path>& flag, const std::optional<std::filesystem::path>& state_dir) {
  // A given flag wins even when a state directory is known, and its path is only made absolute,
  // never checked for existence here.
  if (flag) {
    auto path = commons::storage::resolve_absolute_path(flag->native());
    if (!path) return std::unexpected(path.error().message());
    return std::optional<std::filesystem::path>(std::move(*path));
  }
  if (!state_dir) return std::optional<std::filesystem::path>();
  auto dir = commons::storage::resolve_absolute_path(state_dir->native());
  if (!dir) return std::unexpected(dir.error().message());
  std::filesystem::path candidate = *dir / commons::storage::kAdminTokenFileName;
  struct stat meta {};
  // lstat does not follow symbolic links, so a dangling link still counts as present and the
  // failure appears later, when the file is read.
  if (::lstat(candidate.c_str(), &meta) == 0) return std::optional<std::filesystem::path>(std::move(candidate));
  // Only a missing entry means "no default file"; any other errno, such as a permission error,
  // stops credential resolution with that error text.
  if (errno == ENOENT) return std::optional<std::filesystem::path>();
  return std::unexpected(fmt::format("failed to inspect default Admin token file {}: {}", display_path(candidate),
                                     commons::os_error_text(errno)));
}

std::expected<AdminApiCredentials, std::string> resolve_admin_api_credentials(
    const MeshAdminApiArgs& args, const std::optional<std::filesystem::path>& state_dir) {
  auto token_file = resolve_admin_token_file(args.admin_token_file, state_dir);
  if (!token_file) return std::unexpected(std::move(token_file.error()));
  std::optional<std::string> token;
  // A flag token that trims to nothing leaves `token` empty, so the file and then the environment
  // are still tried.
  if (args.admin_token) token = trim_secret_text(*args.admin_token);
  // The file is read only when no flag token applies, so an unreadable file does not matter if
  // --admin-token is given.
  if (!token && *token_file) {
    auto content = commons::storage::read_managed_file_string(**token_file);
    if (!content) return std::unexpected(content.error().message());
    token = trim_secret_text(*content);
  }
  if (!token) {
    const char* env = std::getenv(std::string(kAdminTokenEnv).c_str());
    // An environment value that is not valid UTF-8 is ignored as if unset, and the result is
    // TokenRequired rather than a decoding error.
    if (env != nullptr && commons::is_valid_utf8(env)) token = trim_secret_text(env);
  }
  if (!token) return std::unexpected(AdminClientError::token_required().message());
  // Trimming again here changes nothing because the token is already trimmed; this path adds the
  // port check, where port 0 gives InvalidPort.
  auto credentials = build_admin_api_credentials(args.admin_port, *token);
  if (!credentials) return std::unexpected(credentials.error().message());
  credentials->json = args.json;
  return std::move(*credentials);
}

std::expected<AdminApiCredentials, AdminClientError> build_admin_api_credentials(std::uint16_t port,
                                                                               std::string_view token) {
  // Port 0 is the only value rejected, since a uint16_t cannot go above 65535.
  if (port == 0) return std::unexpected(AdminClientError::invalid_port(port));
  auto trimmed = trim_secret_text(token);
  if (!trimmed) return std::unexpected(AdminClientError::token_required());
  AdminApiCredentials credentials;
  credentials.token = std::move(*trimmed);
  credentials.port = port;
  return credentials;
}

std::expected<void, std::string> require_url_path_segment(std::string_view name, std::string_view value) {
  bool ok = !value.empty();
  for (unsigned char c : value) {
    // Space, percent and bytes at 0x80 or above pass; only separators that would change the URL
    // structure and control bytes are refused.
    if (c == '/' || c == '?' || c == '#' || c < 0x20 || c == 0x7F) ok = false;
  }
  if (!ok) return std::unexpected(fmt::format("{} must be a non-empty URL path segment", name));
  return {};
}

std::expected<void, AdminClientError> check_token_id_segment(std::string_view value) {
  // Requiring at least four bytes guarantees one byte after the prefix, so "jc_" alone fails while
  // "jc_a" passes.
  bool ok = value.size() >= 4 && value.starts_with("jc_");
  for (std::size_t i = 3; ok && i < value.size(); ++i) {
    ok = is_ascii_alnum(value[i]) || value[i] == '-' || value[i] == '_';
  }
  if (!ok) return std::unexpected(AdminClientError::invalid_path_segment("token_id"));
  return {};
}

std::expected<void, AdminClientError> check_node_ref_segment(std::string_view value) {
  // A 65-digit value fails on length even if every digit is hexadecimal.
  bool ok = !value.empty() && value.size() <= 64;
  for (char c : value) ok = ok && is_hex_digit(c);
  if (!ok) return std::unexpected(AdminClientError::invalid_path_segment("node_ref"));
  return {};
}

std::string replace_path_placeholder(std::string_view route, std::string_view placeholder, std::string_view value) {
  std::string out;
  // Without this return an empty placeholder would match at the same offset forever and the loop
  // would never end.
  if (placeholder.empty()) return std::string(route);
  std::size_t at = 0;
  // Every occurrence is replaced and the value is inserted unescaped;
  // "/api/v1/mesh/nodes/{node_ref}/disable" with "ab12" gives "/api/v1/mesh/nodes/ab12/disable".
  for (;;) {
    std::size_t found = route.find(placeholder, at);
    if (found == std::string_view::npos) break;
    out.append(route.substr(at, found - at));
    out.append(value);
    at = found + placeholder.size();
  }
  out.append(route.substr(at));
  return out;
}

std::string serialize_issue_join_body(const api::IssueJoinRequest& body) {
  return api::write_document(api::kIssueJoinRequest, body);
}

std::string serialize_rename_node_body(std::string_view node_name) {
  return api::write_document(api::kRenameNodeRequest, api::RenameNodeRequest{std::string(node_name)});
}

std::string serialize_reason_body(const std::optional<std::string>& reason) {
  // The three reason bodies share their one member; any of their declarations writes it.
  return api::write_document(api::kRevokeTokenRequest, api::ReasonRequest{reason});
}

std::string mesh_nodes_route(bool full) { return full ? "/api/v1/mesh/nodes?full=true" : "/api/v1/mesh/nodes"; }

std::expected<std::string, AdminClientError> read_admin_api_response(AdminHttpResponse response) {
  std::string text = commons::lossy_utf8(response.body);
  // Only 200 to 299 succeed, so a redirect comes back as an HttpStatus error carrying the
  // converted body; a 204 gives empty text.
  if (response.status < 200 || response.status > 299) {
    return std::unexpected(AdminClientError::http_status(response.status, std::move(text)));
  }
  return text;
}

// The request coroutine gets named, moved values only: g++ 12 can destroy a temporary bound to a
// coroutine parameter twice.
asio::awaitable<std::expected<std::string, AdminClientError>> admin_api_get(const AdminApiCredentials& credentials,
                                                                           std::string path) {
  std::string method = "GET";
  std::optional<std::string> no_body;
  // The awaitable is returned without being awaited, so no connection is made until the caller
  // co_awaits it.
  return send_request(credentials, std::move(method), std::move(path), std::move(no_body));
}

asio::awaitable<std::expected<std::string, AdminClientError>> admin_api_get_nodes(const AdminApiCredentials& credentials,
                                                                                 bool full) {
  // With full set, the route gains the "?full=true" query string; otherwise the plain nodes path
  // is requested.
  return admin_api_get(credentials, mesh_nodes_route(full));
}

asio::awaitable<std::expected<std::string, AdminClientError>> admin_api_post_json(const AdminApiCredentials& credentials,
                                                                                 std::string path, std::string json) {
  std::string method = "POST";
  std::optional<std::string> body(std::move(json));
  return send_request(credentials, std::move(method), std::move(path), std::move(body));
}

std::expected<formats::Value, std::string> unwrap_admin_envelope(std::string_view body) {
  auto parsed = formats::json::parse(body);
  if (!parsed) {
    return std::unexpected(fmt::format("Admin response is not valid JSON: {}",
                                       formats::with_text_position(parsed.error().reason, body, parsed.error().offset)));
  }
  const formats::Value& root = *parsed;
  // The root must be a table whose "ok" is the boolean true; a number 1 or the string "true" is
  // treated as failure.
  const formats::Value* ok = root.kind == formats::ValueKind::Table ? root.find("ok") : nullptr;
  if (ok == nullptr || ok->kind != formats::ValueKind::Boolean || !ok->boolean) {
    return std::unexpected(std::string("Admin response was not successful"));
  }
  // The lookup is safe to do on root here, because reaching this line means root is a table.
  const formats::Value* data = root.find("data");
  if (data == nullptr) {
    // A missing `data` member becomes an explicit Null value, so callers get a value in both cases
    // and do not need to test for absence.
    formats::Value null;
    null.kind = formats::ValueKind::Null;
    return null;
  }
  return *data;
}

}  // namespace trovane::admin::client
