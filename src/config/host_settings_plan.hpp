#pragma once

// The host network settings plan of `system.network`: where the host's resolver and proxy
// settings should point, and the rules every plan must satisfy. The plan is validated on every
// configuration load; this platform never applies it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "commons/net/ip_address.hpp"
#include "config/address_readers.hpp"
#include "config/system_config.hpp"

namespace trovane::config {

struct SystemSettingsPlan {
  std::vector<std::string> targets;
  std::optional<commons::net::IpAddress> dns_server;
  std::optional<commons::net::SocketAddress> mixed_proxy;
  std::optional<std::vector<std::string>> proxy_exceptions;  // present exactly when a mixed proxy is set
  bool replace = false;
  friend bool operator==(const SystemSettingsPlan&, const SystemSettingsPlan&) = default;
};

class SystemSettingsError {
 public:
  enum class Kind : std::uint8_t { PlatformUnsupported, InvalidPlan };

  static SystemSettingsError platform_unsupported(std::string platform) {
    return SystemSettingsError(Kind::PlatformUnsupported, std::move(platform));
  }
  static SystemSettingsError invalid_plan(std::string detail) { return SystemSettingsError(Kind::InvalidPlan, std::move(detail)); }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // "PlatformUnsupported: system settings are not supported on {}" or "InvalidPlan: {}".
  std::string message() const;
  friend bool operator==(const SystemSettingsError&, const SystemSettingsError&) = default;

 private:
  SystemSettingsError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// "*.local" and "169.254/16": used when a mixed proxy is set without its own exception list.
std::vector<std::string> default_proxy_exceptions();

// No plan when the table asks for nothing.
std::expected<std::optional<SystemSettingsPlan>, SystemSettingsError> validate_system_settings_config(
    const SystemSettingsConfig& settings);
std::expected<void, SystemSettingsError> validate_system_settings_plan(const SystemSettingsPlan& plan);

}  // namespace trovane::config
