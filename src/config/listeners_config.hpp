#pragma once

// The `listeners` section: the DNS and proxy listener tables and the Admin HTTP API listener.
// Every key has a default, so an absent section and an empty one read the same.

#include <cstdint>
#include <string>

#include "config/dns_listeners_config.hpp"
#include "config/proxy_listeners_config.hpp"
#include "config/read_error.hpp"
#include "formats/value.hpp"

namespace trovane::config {

inline constexpr std::uint16_t DEFAULT_ADMIN_PORT = 9898;

// "127.0.0.1:9898"
std::string default_admin_bind_addr();

struct AdminListenerConfig {
  bool enabled = false;
  std::string bind_addr = default_admin_bind_addr();  // kept as written; parsed by validation
  friend bool operator==(const AdminListenerConfig&, const AdminListenerConfig&) = default;
};

struct ListenersConfig {
  DnsListenersConfig dns;
  ProxyListenersConfig proxy;  // all four members absent by default
  AdminListenerConfig admin;
  friend bool operator==(const ListenersConfig&, const ListenersConfig&) = default;
};

ListenersConfig default_listeners_config();
AdminListenerConfig default_admin_listener_config();

ReadResult<ListenersConfig> deserialize_listeners_config(const formats::Value& value);
ReadResult<AdminListenerConfig> deserialize_admin_listener_config(const formats::Value& value);

}  // namespace trovane::config
