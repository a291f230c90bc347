#pragma once

// An IPv4 network in its compact form, shared by the configuration checks, the control protocol
// and the control store. Each keeps its own text rules (what it accepts and how it words a
// refusal); the value they parse into is this one.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trovane::commons::net {

// The mask of the top `prefix_len` bits (0 gives 0, 32 and more give all ones).
constexpr std::uint32_t ipv4_prefix_mask(std::uint8_t prefix_len) {
  if (prefix_len == 0) return 0;
  if (prefix_len >= 32) return ~std::uint32_t{0};
  return ~std::uint32_t{0} << (32 - prefix_len);
}

// The address is a host-order number, first octet most significant (10.0.0.1 is 0x0a000001),
// kept as written: host bits stay unless the reader clears them (`masked()`).
struct Ipv4Network {
  std::uint32_t address = 0;
  std::uint8_t prefix_len = 0;

  constexpr std::uint32_t mask() const { return ipv4_prefix_mask(prefix_len); }
  // The address with its host bits cleared.
  constexpr std::uint32_t network() const { return address & mask(); }
  constexpr Ipv4Network masked() const { return Ipv4Network{network(), prefix_len}; }
  constexpr bool contains(std::uint32_t ip) const { return (ip & mask()) == network(); }

  // By address, then by prefix length.
  friend constexpr auto operator<=>(const Ipv4Network&, const Ipv4Network&) = default;
};

// Two networks overlap when either contains the other's network address.
constexpr bool overlaps(const Ipv4Network& a, const Ipv4Network& b) {
  return a.contains(b.network()) || b.contains(a.network());
}

// A dotted quad (as `parse_ipv4` reads it), "/", and a prefix length of one or two decimal
// digits from 0 to 32; nothing else. The address keeps any host bits it was written with.
std::optional<Ipv4Network> parse_ipv4_network(std::string_view text);

// "a.b.c.d/p" with the address as held.
std::string format_ipv4_network(const Ipv4Network& network);

}  // namespace trovane::commons::net
