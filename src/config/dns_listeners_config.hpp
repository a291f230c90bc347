#pragma once

// The `listeners.dns` table: the plain DNS listener, its rate limit, and the DNS-over-TLS and
// DNS-over-HTTPS listeners. Read in full although this executable runs none of them; addresses and
// paths are kept as written and checked by validation.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "config/read_error.hpp"
#include "formats/value.hpp"

namespace trovane::config {

struct DnsListenerRateLimitConfig {
  std::uint32_t max_requests = 0;  // required
  std::uint64_t window_ms = 0;     // required
  std::size_t max_entries = 10000;
  friend bool operator==(const DnsListenerRateLimitConfig&, const DnsListenerRateLimitConfig&) = default;
};

struct DnsTlsListenerConfig {
  bool enabled = false;
  std::string bind_addr;  // required
  std::string cert_path;  // required
  std::string key_path;   // required
  friend bool operator==(const DnsTlsListenerConfig&, const DnsTlsListenerConfig&) = default;
};

std::string default_doh_path();

struct DnsDohListenerConfig {
  bool enabled = false;
  std::string bind_addr;  // required
  std::string cert_path;  // required
  std::string key_path;   // required
  std::string path = default_doh_path();
  friend bool operator==(const DnsDohListenerConfig&, const DnsDohListenerConfig&) = default;
};

struct DnsListenersConfig {
  bool enabled = false;
  std::string bind_addr = "127.0.0.1:11223";
  std::size_t concurrent_limit = 1024;
  std::size_t max_stream_message_size = 4096;
  std::optional<DnsListenerRateLimitConfig> rate_limit;
  std::optional<DnsTlsListenerConfig> dot;
  std::optional<DnsDohListenerConfig> doh;
  friend bool operator==(const DnsListenersConfig&, const DnsListenersConfig&) = default;
};

DnsListenersConfig default_dns_listeners_config();

ReadResult<DnsListenersConfig> deserialize_dns_listeners_config(const formats::Value& value);
ReadResult<DnsListenerRateLimitConfig> deserialize_dns_listener_rate_limit_config(const formats::Value& value);
ReadResult<DnsTlsListenerConfig> deserialize_dns_tls_listener_config(const formats::Value& value);
ReadResult<DnsDohListenerConfig> deserialize_dns_doh_listener_config(const formats::Value& value);

}  // namespace trovane::config
