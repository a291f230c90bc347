#pragma once

// The public endpoint of a bootstrapped server: a host name or IP address alone, read the way a
// browser reads the host of an https URL, so that the host the join code names is the one a
// client will connect to.

#include <expected>
#include <string>
#include <string_view>

namespace trovane::cli::mesh_commands::server {

// The serialised host: a domain in lower-case ASCII (international names in their ASCII form),
// an IPv4 address in dotted decimal, an IPv6 address compressed inside brackets. Refuses URLs,
// ports, paths, queries and fragments with the texts operators see.
std::expected<std::string, std::string> validate_public_endpoint(std::string_view text);

// "[" + host + "]" for an IPv6 address not bracketed yet; any other host unchanged.
std::string bracket_ipv6_host(std::string_view host);

}  // namespace trovane::cli::mesh_commands::server
