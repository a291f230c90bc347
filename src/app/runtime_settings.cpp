/*
 * Builds the bypass configuration from the underlay settings and swaps a new snapshot into a
 * holder only when the mode or interface changes. The initial build adds the mesh address pool as
 * a no-bypass prefix. Each stored snapshot gets the previous generation plus one, and an update
 * carries the stored prefixes forward when the new value has none.
 */
#include "app/runtime_settings.hpp"

#include <fmt/format.h>

#include <tuple>

#include "runtime/log/log.hpp"

namespace trovane::app {

namespace {

std::string_view underlay_mode_text(config::UnderlayMode mode) {
  switch (mode) {
    case config::UnderlayMode::disabled: return "disabled";
    case config::UnderlayMode::host: return "host";
    case config::UnderlayMode::auto_detect: return "auto_detect";
    case config::UnderlayMode::interface_name: return "interface_name";
    case config::UnderlayMode::interface_index: return "interface_index";
  }
  return "disabled";
}

}  // namespace

BypassConfig build_initial_bypass_config(const config::Config& config) {
  BypassConfig b = reapply_bypass_config(config.underlay);
  if (config.mesh && config.mesh->enabled) b.no_bypass_prefixes.push_back(config.mesh->address_pool);
  return b;
}

BypassConfig reapply_bypass_config(const config::UnderlayConfig& underlay) {
  return BypassConfig{underlay.mode, underlay.interface_name, underlay.interface_index, {}};
}

void update_bypass_config(BypassHolder& holder, BypassConfig next) {
  auto current = holder.load();
  const auto& c = current->config;
  // Only mode, interface name and interface index decide whether anything changes; differing
  // prefixes alone leave the holder and its generation untouched.
  if (std::tie(c.mode, c.interface_name, c.interface_index) ==
      std::tie(next.mode, next.interface_name, next.interface_index)) {
    return;
  }
  std::uint64_t gen = current->generation + 1;
  std::string text = fmt::format("mode={} interface_name={} interface_index={}", underlay_mode_text(next.mode),
                                 next.interface_name.value_or("-"),
                                 next.interface_index ? std::to_string(*next.interface_index) : std::string("-"));
  // A value built by reapply_bypass_config has no prefixes, so this keeps the stored ones, such as
  // the mesh pool added at start.
  if (next.no_bypass_prefixes.empty()) next.no_bypass_prefixes = c.no_bypass_prefixes;
  holder.store(BypassSnapshot{std::move(next), gen});
  runtime::log::info("trovane_platform::bypass", "Bypass config updated", {{"new", text}, {"gen", gen}});
}

}  // namespace trovane::app
