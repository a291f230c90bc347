#pragma once

// Prefix lengths of the TUN addresses, written as an integer or as text; IPv4 text may also be a
// dotted netmask. The error texts are the operator's messages for these keys.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "formats/value.hpp"

namespace trovane::config {

std::expected<std::uint8_t, std::string> ipv4_prefix_from_integer(const formats::Integer& value);
std::expected<std::uint8_t, std::string> ipv6_prefix_from_integer(const formats::Integer& value);

// A prefix length (an optional "+", then decimal digits, at most 255) or a contiguous netmask.
std::expected<std::uint8_t, std::string> parse_ipv4_prefix_text(std::string_view text);
// A prefix length only; IPv6 has no netmask form.
std::expected<std::uint8_t, std::string> parse_ipv6_prefix_text(std::string_view text);

}  // namespace trovane::config
