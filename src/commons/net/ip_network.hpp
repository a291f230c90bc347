#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "commons/net/ip_address.hpp"

namespace trovane::commons::net {

// All-ones mask of the top `prefix_len` bits of a `width`-bit family, as a value.
Uint128 prefix_mask(unsigned width, unsigned prefix_len);
// The largest address of a family: 2^width - 1.
Uint128 family_max(unsigned width);

// An address with a prefix length. The address keeps any host bits it was written with;
// as a range the network runs from `network()` (host bits cleared) to `last()` (host bits set).
class IpNetwork {
 public:
  IpNetwork() = default;
  // `prefix_len` must not exceed the family's width.
  IpNetwork(IpAddress address, std::uint8_t prefix_len) : address_(address), prefix_len_(prefix_len) {}

  const IpAddress& address() const { return address_; }
  std::uint8_t prefix_len() const { return prefix_len_; }
  IpFamily family() const { return address_.family(); }

  IpAddress network() const;
  IpAddress last() const;
  // Same family and between `network()` and `last()` inclusive; IPv4-mapped forms are not converted.
  bool contains(const IpAddress& ip) const;

  // "address/prefix" with the address as written (host bits kept).
  std::string to_string() const;

  friend bool operator==(const IpNetwork&, const IpNetwork&) = default;

 private:
  IpAddress address_;
  std::uint8_t prefix_len_ = 0;
};

// "address/prefix": an address of either family, "/", and a decimal prefix length of at most
// 32 (IPv4) or 128 (IPv6). Host bits are allowed and kept.
std::expected<IpNetwork, AddressParseError> parse_ip_network(std::string_view text);

}  // namespace trovane::commons::net
