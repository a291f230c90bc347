#pragma once

// The control server's URL as a join code names it, read the way a browser reads a URL: the
// URL Standard's rules for the special schemes (http, https, ws, wss, ftp, file), so that a code is
// refused exactly when a client could not use it. The server bootstrap reads its public endpoint
// the same way. Only what the checks need is kept.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace trovane::mesh::identity {

struct ParsedUrl {
  std::string scheme;  // lower case
  std::optional<std::string> host;  // serialised: lower case, punycode, IPv4 dotted, IPv6 in brackets
  std::optional<std::uint16_t> port;  // as written, a scheme's default port included
  std::string path;                   // as written, up to "?" or "#"
  std::optional<std::string> query;     // after "?", even an empty one
  std::optional<std::string> fragment;  // after "#", even an empty one
};

// None when the text is not a URL (no scheme, an empty or invalid host of a special scheme, an
// invalid port).
std::optional<ParsedUrl> parse_url(std::string_view text);

// The same, with the failure named: "empty host", "invalid port number", "invalid IPv4 address",
// "invalid IPv6 address", "invalid domain character", "invalid international domain name" or
// "relative URL without a base".
std::expected<ParsedUrl, std::string> parse_url_or_error(std::string_view text);

}  // namespace trovane::mesh::identity
