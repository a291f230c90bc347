#pragma once

// The control server's URL as a join code names it, read the way a browser reads a URL: the
// URL Standard's rules for the special schemes (http, https, ws, wss, ftp, file), so that a code is
// refused exactly when a client could not use it. Only what the check needs is kept: the scheme and
// the host.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trovane::app::mesh {

struct ParsedUrl {
  std::string scheme;  // lower case
  std::optional<std::string> host;  // serialised: lower case, punycode, IPv4 dotted, IPv6 in brackets
  std::optional<std::uint16_t> port;
};

// None when the text is not a URL (no scheme, an empty or invalid host of a special scheme, an
// invalid port).
std::optional<ParsedUrl> parse_url(std::string_view text);

}  // namespace trovane::app::mesh
