/*
 * Turns the `--public-endpoint` text into a bare host by reading it as the authority of an https
 * URL, so the host a join code names is parsed the same way a client parsing that URL would.
 * `bracket_ipv6_host` then makes such a host usable before a ":port" suffix.
 */
#include "cli/mesh_commands/server/public_endpoint.hpp"

#include <fmt/format.h>

#include "mesh/identity/control_url.hpp"

namespace trovane::cli::mesh_commands::server {

std::expected<std::string, std::string> validate_public_endpoint(std::string_view text) {
  if (text.find("://") != std::string_view::npos) {
    return std::unexpected(std::string("--public-endpoint must be a host or IP, not a URL"));
  }
  const std::string url_text = fmt::format("https://{}", text);
  auto url = mesh::identity::parse_url_or_error(url_text);
  if (!url) return std::unexpected(fmt::format("invalid --public-endpoint: {}", url.error()));
  // The prefixed text always gives the parser a path, so a lone "/" still counts as no path.
  if ((!url->path.empty() && url->path != "/") || url->query || url->fragment) {
    return std::unexpected(std::string("--public-endpoint must not contain path, query, or fragment"));
  }
  if (url->port) {
    return std::unexpected(
        std::string("--public-endpoint must not include a port in v1; control uses 8088 and relay uses 51820"));
  }
  if (!url->host || url->host->empty()) return std::unexpected(std::string("--public-endpoint must include a host or IP"));
  return std::move(*url->host);
}

std::string bracket_ipv6_host(std::string_view host) {
  // A colon occurs only in an IPv6 host, so "fd00::1" becomes "[fd00::1]", while "[fd00::1]" and
  // "example.org" come back as they are.
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) return fmt::format("[{}]", host);
  return std::string(host);
}

}  // namespace trovane::cli::mesh_commands::server
