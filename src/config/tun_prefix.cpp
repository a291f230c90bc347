/*
 * Turns the tun prefix-length settings into an 8-bit length. Integer values are checked for sign
 * and range directly. Text first goes through parse_u8_decimal. For IPv4, text that is not such a
 * decimal is tried as a dotted netmask, and the length is its count of leading one bits if they
 * are contiguous. Every failure returns the message shown to the operator.
 */
#include "config/tun_prefix.hpp"

#include <bit>
#include <fmt/format.h>
#include <optional>

#include "commons/net/ip_address.hpp"
#include "commons/text.hpp"

namespace trovane::config {
namespace {

// An unsigned 8-bit decimal: an optional single "+", one or more ASCII digits, nothing else.
std::optional<std::uint8_t> parse_u8_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // The check after each digit keeps value small however long the text is. Example: "0000000300"
    // fails on reaching 300, while "024" gives 24.
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

}  // namespace

std::expected<std::uint8_t, std::string> ipv4_prefix_from_integer(const formats::Integer& value) {
  if (value.negative) return std::unexpected(fmt::format("IPv4 prefix must not be negative: {}", value.to_string()));
  if (value.magnitude > 32) return std::unexpected(fmt::format("IPv4 prefix out of range: {}", value.to_string()));
  return static_cast<std::uint8_t>(value.magnitude);
}

std::expected<std::uint8_t, std::string> ipv6_prefix_from_integer(const formats::Integer& value) {
  if (value.negative) return std::unexpected(fmt::format("IPv6 prefix must not be negative: {}", value.to_string()));
  if (value.magnitude > 128) return std::unexpected(fmt::format("IPv6 prefix out of range: {}", value.to_string()));
  return static_cast<std::uint8_t>(value.magnitude);
}

std::expected<std::uint8_t, std::string> parse_ipv4_prefix_text(std::string_view text) {
  if (auto number = parse_u8_decimal(text)) {
    // A decimal from 33 to 255 is reported as out of range and is never tried as a netmask. Text
    // such as "300" fails parse_u8_decimal, falls through, and then fails as a netmask.
    if (*number > 32) return std::unexpected(fmt::format("IPv4 prefix out of range: {}", *number));
    return *number;
  }
  if (text.size() > 15) return std::unexpected(fmt::format("Failed to parse IPv4 netmask: {}", commons::debug_escape(text)));
  auto mask = commons::net::parse_ipv4(text);
  if (!mask) return std::unexpected(fmt::format("Failed to parse IPv4 netmask: {}", commons::debug_escape(text)));
  const auto ones = std::countl_one(*mask);
  // Shifting a 32-bit value by 32 is undefined, and an all-ones mask has 32 leading ones: shift
  // in 64 bits and look at what stays in the low 32.
  if (((static_cast<std::uint64_t>(*mask) << ones) & 0xFFFFFFFFu) != 0) {
    return std::unexpected(fmt::format("Invalid IPv4 netmask: {}: invalid IP prefix length",
                                       commons::net::format_ipv4(*mask)));
  }
  return static_cast<std::uint8_t>(ones);
}

std::expected<std::uint8_t, std::string> parse_ipv6_prefix_text(std::string_view text) {
  // IPv6 has no second form, so any text that is not a decimal fails here.
  auto number = parse_u8_decimal(text);
  if (!number) return std::unexpected(fmt::format("Failed to parse IPv6 prefix: {}", commons::debug_escape(text)));
  if (*number > 128) return std::unexpected(fmt::format("IPv6 prefix out of range: {}", *number));
  return *number;
}

}  // namespace trovane::config
