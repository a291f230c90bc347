/*
 * Computes and prints the `ip calc` report. calculate_ip_info trims the argument, turns a bare
 * address into a full-length prefix, and parses the result as a network. It then hands the network
 * to the IPv4 or IPv6 builder. Each builder derives the masks, the host range and count, and the
 * classification from the masked network address, while the CIDR line keeps the given host bits.
 * format_ip_calc_report prints the fields, leaving out IPv4-only lines by version and by empty
 * fields.
 */
#include <fmt/format.h>

#include "cli/ip_commands.hpp"
#include "commons/net/ip_network.hpp"
#include "commons/unicode.hpp"

namespace trovane::cli {
namespace {

using commons::net::format_decimal;
using commons::net::format_ipv4;
using commons::net::format_ipv6;
using commons::net::IpAddress;
using commons::net::IpNetwork;
using commons::net::Uint128;

// The address count of an IPv6 /0 network. 2^128 does not fit in Uint128, so it is kept as text.
constexpr std::string_view kTwoToThe128 = "340282366920938463463374607431768211456";

std::string ipv4_type(std::uint32_t n) {
  const unsigned a = n >> 24;
  const unsigned b = (n >> 16) & 0xFF;
  const unsigned c = (n >> 8) & 0xFF;
  if (a == 10) return "Private (RFC 1918)";
  if (a == 127) return "Loopback (RFC 1122)";
  if (a == 172 && b >= 16 && b <= 31) return "Private (RFC 1918)";
  if (a == 192 && b == 168) return "Private (RFC 1918)";
  if (a == 169 && b == 254) return "Link-Local (RFC 3927)";
  if (a >= 224 && a <= 239) return "Multicast (RFC 5771)";
  if (n == 0xFFFFFFFFu) return "Broadcast";
  if (n == 0) return "Unspecified";
  if ((a == 192 && b == 0 && c == 2) || (a == 198 && b == 51 && c == 100) || (a == 203 && b == 0 && c == 113)) {
    return "Documentation (RFC 5737)";
  }
  return "Global Unicast";
}

// Uses the first octet alone: 0–127 is A, 128–191 B, 192–223 C, 224–239 D, and 240 and above E.
std::string ipv4_class(std::uint32_t n) {
  const unsigned a = n >> 24;
  if (a < 128) return "Class A";
  if (a < 192) return "Class B";
  if (a < 224) return "Class C";
  if (a < 240) return "Class D (Multicast)";
  return "Class E (Reserved)";
}

// Emits bits from the most significant one, with a dot after every eighth bit except the last,
// which gives 35 characters. Each octet therefore takes 9 positions.
std::string ipv4_binary(std::uint32_t n, unsigned prefix) {
  std::string out;
  for (int i = 31; i >= 0; --i) {
    out.push_back(((n >> i) & 1) != 0 ? '1' : '0');
    if (i % 8 == 0 && i != 0) out.push_back('.');
  }
  if (prefix >= 1 && prefix <= 31) {
    // The marker sits after the last network bit; on an octet boundary, before the dot.
    const std::size_t at = prefix % 8 == 0 ? (prefix / 8) * 9 - 1 : (prefix / 8) * 9 + prefix % 8;
    out.insert(at, 1, ' ');
  }
  return out;
}

// Zero and one are checked before the byte tests. Link-local is fe80::/10, meaning a first byte of
// 0xFE and a second byte of 0x80..0xBF. Documentation is checked on the top 32 bits.
std::string ipv6_type(Uint128 n) {
  const auto first = static_cast<unsigned>(n >> 120);
  const auto second = static_cast<unsigned>(n >> 112) & 0xFF;
  if (n == 0) return "Unspecified";
  if (n == 1) return "Loopback";
  if (first == 0xFF) return "Multicast";
  if (first == 0xFC || first == 0xFD) return "Unique Local (RFC 4193)";
  if (first == 0xFE && second >= 0x80 && second <= 0xBF) return "Link-Local (RFC 4291)";
  if (static_cast<std::uint32_t>(n >> 96) == 0x20010DB8u) return "Documentation (RFC 3849)";
  return "Global Unicast";
}

IpCalcReport ipv4_report(const IpNetwork& net) {
  const unsigned p = net.prefix_len();
  const std::uint32_t address = net.address().v4_bits();
  // Prefix 0 is special-cased because shifting a 32-bit value by 32 is undefined. For /24 the mask
  // is 0xFFFFFF00.
  const std::uint32_t netmask = p == 0 ? 0 : ~std::uint32_t{0} << (32 - p);
  const std::uint32_t hostmask = ~netmask;
  const std::uint32_t n = address & netmask;
  const std::uint32_t broadcast = address | hostmask;
  IpCalcReport r;
  r.cidr = net.to_string();
  r.netmask = format_ipv4(netmask);
  r.hostmask = format_ipv4(hostmask);
  r.broadcast = format_ipv4(broadcast);
  if (p == 32) {
    r.host_min = r.host_max = format_ipv4(n);
    r.host_count = "1";
  } else if (p == 31) {
    r.host_min = format_ipv4(n);
    r.host_max = r.broadcast;
    r.host_count = "2";
  } else {
    r.host_min = format_ipv4(n + 1);
    r.host_max = format_ipv4(broadcast - 1);
    r.host_count = std::to_string(broadcast - n - 1);
  }
  // Class, type and binary come from the masked network address n, not from the host bits the user
  // typed.
  r.class_name = ipv4_class(n);
  r.type = ipv4_type(n);
  r.binary = ipv4_binary(n, p);
  r.prefix_len = static_cast<std::uint8_t>(p);
  r.ip_version = 4;
  return r;
}

IpCalcReport ipv6_report(const IpNetwork& net) {
  const unsigned p = net.prefix_len();
  const Uint128 netmask = commons::net::prefix_mask(128, p);
  const Uint128 n = net.address().value() & netmask;
  IpCalcReport r;
  r.cidr = net.to_string();
  r.netmask = format_ipv6(netmask);
  r.hostmask = format_ipv6(~netmask);
  // IPv6 has no broadcast. HostMin is network+1, HostMax has all host bits set, and unlike IPv4
  // the count includes every address: /127 gives 2.
  if (p == 128) {
    r.host_min = r.host_max = format_ipv6(n);
    r.host_count = "1";
  } else {
    r.host_min = format_ipv6(n + 1);
    r.host_max = format_ipv6(n | ~netmask);
    // 1 shifted by 128 would overflow, so /0 takes the text constant.
    r.host_count = p == 0 ? std::string(kTwoToThe128) : format_decimal(Uint128{1} << (128 - p));
  }
  r.type = ipv6_type(n);
  r.prefix_len = static_cast<std::uint8_t>(p);
  r.ip_version = 6;
  return r;
}

}  // namespace

std::expected<IpCalcReport, std::string> calculate_ip_info(std::string_view address,
                                                           const std::optional<std::string>& geoip_data) {
  const std::string_view trimmed = commons::unicode_trim(address);
  std::string cidr_text;
  if (trimmed.find('/') != std::string_view::npos) {
    cidr_text = trimmed;
  } else {
    auto ip = commons::net::parse_ip_address(trimmed);
    if (!ip) return std::unexpected(fmt::format("Invalid IP address: {}", ip.error().message()));
    cidr_text = fmt::format("{}/{}", ip->to_string(), ip->width());
  }
  auto net = commons::net::parse_ip_network(cidr_text);
  if (!net) return std::unexpected(fmt::format("Invalid CIDR: {}", net.error().message()));
  IpCalcReport report = net->address().is_v4() ? ipv4_report(*net) : ipv6_report(*net);
  // The report is built before GeoIP data is refused, so an invalid address is reported ahead of
  // the dataset error.
  if (geoip_data) return std::unexpected(std::string("DatasetFeatureDisabled: GeoIP lookup requires proxy or dns capability"));
  return report;
}

std::string format_ip_calc_report(const IpCalcReport& r) {
  // The labels are padded so that every value starts at the same column.
  std::string out = fmt::format("Network:     {}\n", r.cidr);
  if (r.ip_version == 4) {
    out += fmt::format("Netmask:     {}\nHostmask:    {}\nBroadcast:   {}\n", r.netmask, r.hostmask, r.broadcast);
  }
  out += fmt::format("HostMin:     {}\nHostMax:     {}\nHosts/Net:   {}\n", r.host_min, r.host_max, r.host_count);
  if (!r.class_name.empty()) out += fmt::format("IP Class:    {}\n", r.class_name);
  out += fmt::format("Type:        {}\n", r.type);
  if (!r.binary.empty()) out += fmt::format("Binary:      {}\n", r.binary);
  if (!r.geoip_tags.empty()) {
    out += fmt::format("\nGeoIP Tags ({}):\n", r.geoip_tags.size());
    for (const auto& tag : r.geoip_tags) out += fmt::format("  - {}\n", tag);
  }
  return out;
}

}  // namespace trovane::cli
