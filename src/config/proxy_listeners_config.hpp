#pragma once

// The `listeners.proxy` table: HTTP, SOCKS and mixed proxy listeners and their credentials. Read in
// full although this executable has no proxy capability; validation decides what they mean here.

#include <cstddef>
#include <optional>
#include <string>

#include "config/read_error.hpp"
#include "formats/value.hpp"

namespace trovane::config {

struct ProxyAuthConfig {
  std::string username;  // required
  std::string password;  // required
  friend bool operator==(const ProxyAuthConfig&, const ProxyAuthConfig&) = default;
};

std::size_t default_proxy_concurrent_limit();

struct ProxyTcpListenerConfig {
  bool enabled = false;
  std::string bind_addr;  // required
  std::size_t concurrent_limit = default_proxy_concurrent_limit();
  friend bool operator==(const ProxyTcpListenerConfig&, const ProxyTcpListenerConfig&) = default;
};

struct ProxyListenersConfig {
  std::optional<ProxyAuthConfig> auth;
  std::optional<ProxyTcpListenerConfig> http;
  std::optional<ProxyTcpListenerConfig> socks;
  std::optional<ProxyTcpListenerConfig> mixed;
  friend bool operator==(const ProxyListenersConfig&, const ProxyListenersConfig&) = default;
};

ReadResult<ProxyListenersConfig> deserialize_proxy_listeners_config(const formats::Value& value);
ReadResult<ProxyAuthConfig> deserialize_proxy_auth_config(const formats::Value& value);
ReadResult<ProxyTcpListenerConfig> deserialize_proxy_tcp_listener_config(const formats::Value& value);

}  // namespace trovane::config
