/*
 * Checks the `tun` section and turns its `dns_hijack` and `sniff.ports` lists into parsed forms:
 * per-family address/port targets and a 65536-bit port table. validate_tun_config runs its checks
 * in a fixed order and returns the first failure as a message. check_dns_hijack and
 * validate_sniff_config parse the lists only to report errors and then drop the result.
 * validate_sniff_and_hijack parses them again for an enabled tun and stores the results on the
 * config. Entry text in error messages passes through redact_if_sensitive.
 */
#include "config/validate_tun.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "commons/net/ip_address.hpp"
#include "commons/net/ip_network.hpp"
#include "commons/unicode.hpp"
#include "config/load_section_checks.hpp"
#include "config/rule_checks.hpp"

namespace trovane::config {

namespace {

namespace net = commons::net;
using commons::unicode_trim;

constexpr std::uint64_t kMaxIdleSecs = 86400;
constexpr std::uint64_t kMaxSniffTimeoutMs = 30000;

// An optional "+" and one or more digits, 0..=65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // The "+" is removed before the empty check, so both "" and "+" are rejected. The bound is
  // checked after every digit, so `value` never exceeds 655359 and cannot wrap; "65536" fails on
  // its last digit.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

template <typename T>
void insert_unique(std::vector<T>& set, T value) {
  if (std::find(set.begin(), set.end(), value) == set.end()) set.push_back(std::move(value));
}

// Accepts 1 through kMaxIdleSecs inclusive.
std::optional<std::string> check_idle(std::string_view key, std::uint64_t value) {
  if (value == 0) return fmt::format("{} must not be 0", key);
  if (value > kMaxIdleSecs) return fmt::format("{} must be at most {}, got {}", key, kMaxIdleSecs, value);
  return std::nullopt;
}

// Stops at the first route that does not parse as a CIDR, so later bad routes go unreported.
std::optional<std::string> check_routes(std::string_view key, const std::vector<std::string>& routes) {
  for (const auto& route : routes) {
    if (!net::parse_ip_network(route)) return fmt::format("{}: invalid CIDR: {}", key, redact_if_sensitive(route));
  }
  return std::nullopt;
}

std::optional<std::string> check_sniff_timeout(std::uint64_t timeout_ms) {
  if (timeout_ms == 0) return "sniff.timeout_ms must not be 0";
  if (timeout_ms > kMaxSniffTimeoutMs) return "sniff.timeout_ms must not exceed 30 seconds";
  return std::nullopt;
}

// `port` is 32-bit so that a `high` of 65535 ends the loop; a 16-bit counter would wrap to 0 and
// never stop. `count` rises only for newly set ports, so "80,80-81" gives 2.
void add_range(PortSet& set, std::uint32_t low, std::uint32_t high) {
  for (std::uint32_t port = low; port <= high; ++port) {
    if (!set.flags.test(port)) {
      set.flags.set(port);
      ++set.count;
    }
  }
}

}  // namespace

// Trimmed blank entries are skipped. Each other entry is "*:port", "[ipv6]:port" or "ipv4:port";
// the first malformed entry aborts the whole list.
std::expected<DnsHijackTargets, std::string> parse_dns_hijack_targets(const std::vector<std::string>& entries) {
  DnsHijackTargets targets;
  for (const auto& raw : entries) {
    const std::string_view entry = unicode_trim(raw);
    if (entry.empty()) continue;
    auto fail = [&](std::string_view what) {
      return std::unexpected(fmt::format("tun.dns_hijack: {}: {}", what, redact_if_sensitive(entry)));
    };
    // "*:53" adds port 53 to both the IPv4 and the IPv6 any-address lists.
    if (entry.starts_with("*:")) {
      auto port = parse_port(entry.substr(2));
      if (!port) return fail("invalid port");
      insert_unique(targets.any_ipv4_ports, *port);
      insert_unique(targets.any_ipv6_ports, *port);
      continue;
    }
    if (entry.starts_with('[')) {
      const std::size_t close = entry.find(']');
      if (close == std::string_view::npos) return fail("invalid IPv6 format, missing ']'");
      // The byte after ']' must be ':', so "[::1]" alone or "[::1]53" fails here before the
      // address is parsed.
      if (close + 1 >= entry.size() || entry[close + 1] != ':') return fail("invalid IPv6 format");
      auto address = net::parse_ipv6(entry.substr(1, close - 1));
      if (!address) return fail("invalid IPv6 address");
      auto port = parse_port(entry.substr(close + 2));
      if (!port) return fail("invalid port");
      // The all-zero address "[::]:53" is treated like a wildcard, but only for IPv6.
      if (*address == 0) {
        insert_unique(targets.any_ipv6_ports, *port);
      } else {
        insert_unique(targets.ipv6, std::pair{net::IpAddress::v6(*address), *port});
      }
      continue;
    }
    // rfind splits at the last colon, so the port is always the final field. An unbracketed
    // "::1:53" leaves the host "::1", which then fails as IPv4.
    const std::size_t colon = entry.rfind(':');
    if (colon == std::string_view::npos) return fail("invalid format");
    auto port = parse_port(entry.substr(colon + 1));
    if (!port) return fail("invalid port");
    const std::string_view host = entry.substr(0, colon);
    auto address = host.size() <= 15 ? net::parse_ipv4(host) : std::nullopt;
    if (!address) return fail("invalid IPv4 address");
    if (*address == 0) {
      insert_unique(targets.any_ipv4_ports, *port);
    } else {
      insert_unique(targets.ipv4, std::pair{net::IpAddress::v4(*address), *port});
    }
  }
  return targets;
}

// Unlike dns_hijack, a blank entry is not skipped: parse_port("") fails and gives "Invalid port:".
std::expected<PortSet, std::string> parse_port_set(const std::vector<std::string>& entries) {
  PortSet set;
  for (const auto& raw : entries) {
    const std::string_view entry = unicode_trim(raw);
    // Two-character operators first, so "<=" is never read as "<" followed by "=".
    constexpr std::string_view operators[] = {"<=", ">=", "<", ">"};
    std::string_view op;
    for (std::string_view candidate : operators) {
      if (entry.starts_with(candidate)) {
        op = candidate;
        break;
      }
    }
    if (!op.empty()) {
      const std::string_view rest = entry.substr(op.size());
      auto n = parse_port(unicode_trim(rest));
      if (!n) return std::unexpected(fmt::format("Invalid port value: {}", redact_if_sensitive(rest)));
      // Operator bounds start at 1 except for ">=": "<10" gives 1..9, ">65534" gives just 65535,
      // and ">=0" gives 0..65535.
      if (op == "<=") {
        if (*n == 0) return std::unexpected("Invalid port range: <=0 contains no valid ports");
        add_range(set, 1, *n);
      } else if (op == ">=") {
        add_range(set, *n, 65535);
      } else if (op == "<") {
        // "<0" and "<1" both leave nothing, and `*n - 1` would also underflow for 0.
        if (*n < 2) return std::unexpected("Invalid port range: <1 contains no valid ports");
        add_range(set, 1, *n - 1u);
      } else {
        if (*n == 65535) return std::unexpected("Invalid port range: >65535 contains no valid ports");
        add_range(set, *n + 1u, 65535);
      }
      continue;
    }
    // Each side is trimmed, so "80 - 90" gives the 11 ports 80..90. The reversed-range message
    // prints the parsed numbers, not the raw text.
    if (const std::size_t dash = entry.find('-'); dash != std::string_view::npos) {
      const std::string_view low_text = entry.substr(0, dash);
      const std::string_view high_text = entry.substr(dash + 1);
      auto low = parse_port(unicode_trim(low_text));
      if (!low) return std::unexpected(fmt::format("Invalid port range start: {}", redact_if_sensitive(low_text)));
      auto high = parse_port(unicode_trim(high_text));
      if (!high) return std::unexpected(fmt::format("Invalid port range end: {}", redact_if_sensitive(high_text)));
      if (*low > *high) return std::unexpected(fmt::format("Port range start exceeds end: {}-{}", *low, *high));
      add_range(set, *low, *high);
      continue;
    }
    auto port = parse_port(entry);
    if (!port) return std::unexpected(fmt::format("Invalid port: {}", redact_if_sensitive(entry)));
    add_range(set, *port, *port);
  }
  return set;
}

// An empty list yields a value of nullopt, not an error; a parse error is passed through
// unchanged.
std::expected<std::optional<DnsHijackTargets>, std::string> check_dns_hijack(const TunConfig& tun) {
  if (tun.dns_hijack.empty()) return std::nullopt;
  auto targets = parse_dns_hijack_targets(tun.dns_hijack);
  if (!targets) return std::unexpected(targets.error());
  return std::optional<DnsHijackTargets>(std::move(*targets));
}

std::optional<std::string> validate_sniff_config(const SniffConfig& sniff) {
  if (auto e = check_sniff_timeout(sniff.timeout_ms)) return e;
  // The parsed set is discarded; only its error matters here.
  if (auto ports = parse_port_set(sniff.ports); !ports) return ports.error();
  return std::nullopt;
}

std::optional<std::string> validate_tun_config(const TunConfig& tun) {
  // MTU is checked only when set, and accepts 576..9000 inclusive.
  if (tun.mtu && (*tun.mtu < 576 || *tun.mtu > 9000)) return fmt::format("tun.mtu out of range: {}", *tun.mtu);
  if (tun.ipv4_prefix < 1 || tun.ipv4_prefix > 32) return fmt::format("tun.ipv4_prefix out of range: {}", tun.ipv4_prefix);
  // The IPv6 prefix is checked only when an IPv6 address is configured.
  if (tun.ipv6_address) {
    if (tun.ipv6_prefix > 128) return fmt::format("tun.ipv6_prefix out of range: {}", tun.ipv6_prefix);
    if (tun.ipv6_address->value() == 0) return "tun.ipv6_address must not be unspecified";
  }
  if (auto e = check_routes("tun.routes", tun.routes)) return e;
  if (auto e = check_routes("tun.exclude_routes", tun.exclude_routes)) return e;
  if (tun.tcp_concurrent_limit == 0) return "tun.tcp_concurrent_limit must not be 0";
  if (tun.udp_session_limit == 0) return "tun.udp_session_limit must not be 0";
  if (auto e = check_idle("tun.tcp_idle_timeout_secs", tun.tcp_idle_timeout_secs)) return e;
  if (auto e = check_idle("tun.udp_idle_timeout_secs", tun.udp_idle_timeout_secs)) return e;
  // Each listed size must be non-zero and is checked in the listed order, so the first zero named
  // is the one reported.
  const std::pair<std::string_view, std::uint64_t> non_zero[] = {
      {"tun.udp_socket_pool_size", tun.udp_socket_pool_size}, {"tun.dns_worker_count", tun.dns_worker_count},
      {"tun.dns_queue_size", tun.dns_queue_size},               {"tun.udp_worker_count", tun.udp_worker_count},
      {"tun.udp_queue_size", tun.udp_queue_size},               {"tun.ffi_input_queue_size", tun.ffi_input_queue_size},
      {"tun.ffi_output_backlog_hwm", tun.ffi_output_backlog_hwm},
  };
  for (const auto& [key, value] : non_zero) {
    if (value == 0) return fmt::format("{} must not be 0", key);
  }
  // The high mark is already known to be non-zero here, so a low mark of 0 passes.
  if (tun.ffi_output_backlog_lwm >= tun.ffi_output_backlog_hwm) {
    return fmt::format("tun.ffi_output_backlog_lwm ({}) must be less than ffi_output_backlog_hwm ({})",
                       tun.ffi_output_backlog_lwm, tun.ffi_output_backlog_hwm);
  }
  if (auto hijack = check_dns_hijack(tun); !hijack) return hijack.error();
  return validate_sniff_config(tun.sniff);
}

std::optional<std::string> validate_tun_section(const TunConfig& tun) { return validate_tun_config(tun); }

std::optional<std::string> validate_sniff_and_hijack(Config& config) {
  // An absent or disabled tun skips both parses, and its lists stay unchecked by this function.
  if (!config.tun || !config.tun->enabled) return std::nullopt;
  TunConfig& tun = *config.tun;
  if (!tun.dns_hijack.empty()) {
    auto targets = parse_dns_hijack_targets(tun.dns_hijack);
    if (!targets) return targets.error();
    // Results go into write-once cells, so on a repeated call the first stored targets stay.
    tun.dns_hijack_targets.set(std::move(*targets));
  }
  // The timeout is checked before the ports, in the same order as validate_sniff_config.
  if (auto e = check_sniff_timeout(tun.sniff.timeout_ms)) return e;
  auto ports = parse_port_set(tun.sniff.ports);
  if (!ports) return ports.error();
  // Only the bit flags are stored; the port count is dropped.
  tun.sniff.port_table.set(ports->flags);
  return std::nullopt;
}

}  // namespace trovane::config
