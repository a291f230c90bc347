#pragma once

// Semantic checks of a configuration the readers have accepted. Each check returns nothing or
// exactly one message naming the key by its dotted path; the first failing check decides.

#include <optional>
#include <string>

#include "config/config.hpp"

namespace trovane::config {

using CheckResult = std::optional<std::string>;  // the failure message, when there is one

// The core-section and cross-section rules, in their fixed order.
CheckResult validate_config(const Config& config);

// The sections' own checks, called only by validate_config (exposed for tests).
CheckResult validate_dns_tls_listener(std::string_view label, std::string_view bind_addr, std::string_view cert_path,
                                      std::string_view key_path);
CheckResult validate_proxy_auth_config(const ProxyAuthConfig& auth);
CheckResult validate_underlay_config(const UnderlayConfig& underlay);
CheckResult validate_admin_config(const AdminConfig& admin);
CheckResult validate_tracing_config(const TracingConfig& tracing);
CheckResult validate_memory_pressure_config(const MemoryPressureConfig& memory);
CheckResult validate_timeouts_config(const TimeoutConfig& timeouts);
CheckResult check_mesh_tun_consistency(const Config& config, const MeshConfig& mesh);
CheckResult reject_mesh_upstreams(const std::vector<UpstreamConfig>& upstreams);

}  // namespace trovane::config
