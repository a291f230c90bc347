#pragma once

// The `tun` section: the TUN packet path's interface, addresses, routes, DNS hijacking, limits,
// idle timeouts, worker pools and queues, and protocol sniffing. This executable opens no TUN
// device; the section is read and validated only.

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commons/net/ip_address.hpp"
#include "config/write_once.hpp"
#include "formats/record/read_error.hpp"
#include "formats/value.hpp"

namespace trovane::config {

std::vector<std::string> default_sniff_ports();

struct SniffConfig {
  bool enabled = true;
  std::uint64_t timeout_ms = 150;
  std::vector<std::string> ports = default_sniff_ports();  // port specifications, uninterpreted here
  // Built from `ports` by validation: one flag per port number.
  WriteOnce<std::bitset<65536>> port_table;
  friend bool operator==(const SniffConfig&, const SniffConfig&) = default;
};

// The parsed form of `dns_hijack`, filled by validation the first time it parses the list.
struct DnsHijackTargets {
  std::vector<std::uint16_t> any_ipv4_ports;
  std::vector<std::uint16_t> any_ipv6_ports;
  std::vector<std::pair<commons::net::IpAddress, std::uint16_t>> ipv4;
  std::vector<std::pair<commons::net::IpAddress, std::uint16_t>> ipv6;
  friend bool operator==(const DnsHijackTargets&, const DnsHijackTargets&) = default;
};

std::vector<std::uint16_t> default_udp_force_ephemeral_ports();

struct TunConfig {
  bool enabled = false;
  std::optional<std::string> name;
  commons::net::IpAddress ipv4_address = commons::net::IpAddress::v4(0xC6120001);  // 198.18.0.1
  std::uint8_t ipv4_prefix = 24;
  std::optional<commons::net::IpAddress> ipv6_address;
  std::uint8_t ipv6_prefix = 64;
  std::optional<std::uint64_t> mtu;
  std::vector<std::string> routes;
  std::vector<std::string> exclude_routes;
  std::vector<commons::net::IpAddress> dns;
  std::optional<std::string> driver;
  std::optional<std::string> netstack;
  std::uint64_t tcp_concurrent_limit = 2048;
  std::uint64_t udp_session_limit = 2048;
  std::uint64_t tcp_idle_timeout_secs = 300;
  std::uint64_t udp_idle_timeout_secs = 60;
  std::uint64_t udp_socket_pool_size = 8;
  std::vector<std::uint16_t> udp_force_ephemeral_ports = default_udp_force_ephemeral_ports();
  bool udp_quic_sniff = true;
  bool udp_route_by_ip = false;
  std::vector<std::string> dns_hijack;
  SniffConfig sniff;
  std::uint64_t dns_worker_count = 4;
  std::uint64_t dns_queue_size = 1024;
  std::uint64_t udp_worker_count = 16;
  std::uint64_t udp_queue_size = 8192;
  std::uint64_t ffi_input_queue_size = 1024;
  std::uint64_t ffi_output_backlog_hwm = 8388608;
  std::uint64_t ffi_output_backlog_lwm = 4194304;
  WriteOnce<DnsHijackTargets> dns_hijack_targets;
  friend bool operator==(const TunConfig&, const TunConfig&) = default;
};

// A table is read by key, an array by position; anything else expects "struct TunConfig".
formats::record::Result<TunConfig> deserialize_tun_config(const formats::Value& value);
// The same for `tun.sniff`, expecting "struct SniffConfig".
formats::record::Result<SniffConfig> deserialize_sniff_config(const formats::Value& value);
// An integer prefix length, or text (see tun_prefix.hpp); other kinds are refused as invalid types.
formats::record::Result<std::uint8_t> deserialize_ipv4_prefix(const formats::Value& value);
formats::record::Result<std::uint8_t> deserialize_ipv6_prefix(const formats::Value& value);

}  // namespace trovane::config
