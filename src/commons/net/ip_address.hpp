#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace trovane::commons::net {

// 128-bit arithmetic carries IPv6 addresses as one big-endian number: masks, ranges and
// counts stay plain integer operations for both families.
__extension__ typedef unsigned __int128 Uint128;

enum class IpFamily : std::uint8_t { V4 = 4, V6 = 6 };

// The one error of address and network text: every syntax fault reads the same to operators.
struct AddressParseError {
  std::string message() const { return "invalid IP address syntax"; }
  friend bool operator==(const AddressParseError&, const AddressParseError&) = default;
};

// An IPv4 or IPv6 address. The value is the address as an unsigned big-endian integer,
// 32 significant bits for IPv4, 128 for IPv6. IPv4-mapped IPv6 addresses stay IPv6.
class IpAddress {
 public:
  IpAddress() = default;
  static IpAddress v4(std::uint32_t bits) { return IpAddress(IpFamily::V4, bits); }
  static IpAddress v6(Uint128 bits) { return IpAddress(IpFamily::V6, bits); }
  static IpAddress v6_from_bytes(const std::uint8_t (&bytes)[16]);

  IpFamily family() const { return family_; }
  bool is_v4() const { return family_ == IpFamily::V4; }
  bool is_v6() const { return family_ == IpFamily::V6; }
  // Number of address bits of the family: 32 or 128.
  unsigned width() const { return is_v4() ? 32u : 128u; }
  Uint128 value() const { return value_; }
  std::uint32_t v4_bits() const { return static_cast<std::uint32_t>(value_); }
  void v6_bytes(std::uint8_t (&out)[16]) const;

  // Standard text form: dotted quad, or RFC 5952 for IPv6.
  std::string to_string() const;

  // Orders IPv4 before IPv6, then by numeric value.
  friend std::strong_ordering operator<=>(const IpAddress& a, const IpAddress& b) {
    if (auto c = a.family_ <=> b.family_; c != 0) return c;
    return a.value_ < b.value_ ? std::strong_ordering::less
           : a.value_ > b.value_ ? std::strong_ordering::greater
                                 : std::strong_ordering::equal;
  }
  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  IpAddress(IpFamily family, Uint128 value) : family_(family), value_(value) {}
  IpFamily family_ = IpFamily::V4;
  Uint128 value_ = 0;
};

// Dotted quad: exactly four decimal octets of at most 255, no sign, no leading zeros
// ("01" could be read as octal by other tools, so it is refused rather than guessed).
std::optional<std::uint32_t> parse_ipv4(std::string_view text);

// IPv6 text forms of RFC 4291: eight groups of one to four hex digits, at most one "::" standing
// for one or more zero groups, and an optional dotted quad as the last 32 bits. No zone index.
std::optional<Uint128> parse_ipv6(std::string_view text);

// The whole text as an IPv4 address, or failing that as an IPv6 address.
std::expected<IpAddress, AddressParseError> parse_ip_address(std::string_view text);

std::string format_ipv4(std::uint32_t bits);
// RFC 5952: lower-case hex without leading zeros, the longest run of two or more zero groups
// (the first on a tie) written as "::", and IPv4-mapped addresses as ::ffff:a.b.c.d.
std::string format_ipv6(Uint128 bits);

// Unsigned decimal text of a 128-bit number.
std::string format_decimal(Uint128 value);

}  // namespace trovane::commons::net
