/*
 * Turns the `system.network` settings into an optional plan and checks that plan.
 * `validate_system_settings_config` first refuses combinations that only make sense with a mixed
 * proxy, returns no plan when neither a DNS server nor a mixed proxy is asked for, and otherwise
 * fills the plan, including the default proxy exceptions. It then runs
 * `validate_system_settings_plan` on the result. `validate_system_settings` reduces all this to an
 * optional message string for the load pipeline. Every rule failure is an `InvalidPlan` error.
 */
#include "config/host_settings_plan.hpp"

#include <fmt/format.h>

#include <set>
#include <string_view>

#include "commons/unicode.hpp"
#include "config/load_section_checks.hpp"
#include "config/rule_checks.hpp"

namespace trovane::config {

namespace {

std::unexpected<SystemSettingsError> invalid(std::string detail) {
  return std::unexpected(SystemSettingsError::invalid_plan(std::move(detail)));
}

}  // namespace

// The trailing return covers a `kind_` outside the two listed values and yields the bare detail.
std::string SystemSettingsError::message() const {
  switch (kind_) {
    case Kind::PlatformUnsupported:
      return fmt::format("PlatformUnsupported: system settings are not supported on {}", detail_);
    case Kind::InvalidPlan:
      return fmt::format("InvalidPlan: {}", detail_);
  }
  return detail_;
}

std::vector<std::string> default_proxy_exceptions() { return {"*.local", "169.254/16"}; }

std::expected<std::optional<SystemSettingsPlan>, SystemSettingsError> validate_system_settings_config(
    const SystemSettingsConfig& settings) {
  SystemSettingsPlan plan;
  // Without a mixed proxy, any exception setting is an error, even one that matches its default.
  if (!settings.mixed_proxy) {
    if (settings.proxy_exceptions || settings.proxy_exceptions_mode) {
      return invalid("proxy_exceptions and proxy_exceptions_mode require mixed_proxy");
    }
    if (!settings.dns_server) {
      // Nothing requested and nothing to apply is not an error; it means no plan. Asking to apply
      // on start with nothing to apply is refused.
      if (settings.apply_on_start) return invalid("apply_on_start = true requires dns_server or mixed_proxy");
      return std::nullopt;
    }
  } else {
    plan.mixed_proxy = settings.mixed_proxy;
    // `replace` is true only for an explicit `Replace`; an absent mode leaves it false.
    plan.replace = settings.proxy_exceptions_mode == ProxyExceptionsMode::Replace;
    // An explicit list is used as written, so `proxy_exceptions = []` gives an empty list rather
    // than the two defaults.
    plan.proxy_exceptions = settings.proxy_exceptions ? *settings.proxy_exceptions : default_proxy_exceptions();
  }
  plan.dns_server = settings.dns_server;
  plan.targets = settings.targets;
  // The assembled plan goes through the same rules as a plan passed in directly.
  if (auto valid = validate_system_settings_plan(plan); !valid) return std::unexpected(valid.error());
  return plan;
}

std::expected<void, SystemSettingsError> validate_system_settings_plan(const SystemSettingsPlan& plan) {
  // Unreachable from `validate_system_settings_config`, which returns earlier when both are
  // absent; it guards a plan passed in directly.
  if (!plan.dns_server && !plan.mixed_proxy) return invalid("at least one of dns_server or mixed_proxy is required");
  // The views point into `plan.targets` and live only for this call; comparison is exact, so
  // "eth0" twice is refused, but "eth0" and "ETH0" are not.
  std::set<std::string_view> targets;
  for (const auto& target : plan.targets) {
    if (target.empty()) return invalid("targets must not contain an empty value");
    if (!targets.insert(target).second) return invalid(fmt::format("duplicate target `{}`", redact_if_sensitive(target)));
  }
  // The plan's own invariant: exceptions exist only alongside a mixed proxy.
  if (!plan.mixed_proxy) {
    if (plan.proxy_exceptions) return invalid("proxy_exceptions require mixed_proxy");
    return {};
  }
  if (plan.mixed_proxy->port == 0) return invalid("mixed_proxy port must not be 0");
  if (!plan.proxy_exceptions) return {};
  std::set<std::string_view> seen;
  for (const auto& entry : *plan.proxy_exceptions) {
    // Each entry must be non-empty and free of whitespace; e.g. "*.local" passes, while "*.local "
    // and "" fail.
    if (entry.empty() || commons::contains_white_space(entry)) {
      return invalid(fmt::format(
          "proxy_exceptions entry `{}` must be a non-empty host, domain or address pattern without whitespace",
          redact_if_sensitive(entry)));
    }
    if (!seen.insert(entry).second) {
      return invalid(fmt::format("duplicate proxy_exceptions entry `{}`", redact_if_sensitive(entry)));
    }
  }
  return {};
}

// The plan itself is dropped; only whether it is valid, and why not, is kept.
std::optional<std::string> validate_system_settings(const SystemSettingsConfig& settings) {
  if (auto plan = validate_system_settings_config(settings); !plan) return plan.error().message();
  return std::nullopt;
}

}  // namespace trovane::config
