/*
 * Holds the process-wide underlay state and turns underlay settings into a socket policy.
 * resolve_socket_policy picks an interface from the host override slot, the configured name or the
 * lowest-metric default route in the kernel routing table, and policy_of wraps the answer. The two
 * writers compare that policy with the published snapshot and raise the generation only when it
 * differs. The override slot and the route-table path are globals behind their own locks, apart
 * from each BypassState's writer mutex.
 */
#include "platform/bypass/bypass_state.hpp"

#include <charconv>
#include <fmt/format.h>
#include <fstream>
#include <shared_mutex>
#include <sstream>

#include "commons/text.hpp"
#include "commons/unicode.hpp"
#include "platform/bypass/log_targets.hpp"
#include "platform/network/interface_filter.hpp"
#include "runtime/log/log.hpp"

namespace trovane::platform::bypass {

namespace log = runtime::log;

namespace {

constexpr unsigned kRouteFlagUp = 0x0001;

// Readers of the override take a shared lock, so concurrent resolutions do not block each other;
// only set_underlay_override excludes them.
std::shared_mutex g_override_lock;
std::optional<std::string> g_override;

std::mutex g_route_table_lock;
std::optional<std::filesystem::path> g_route_table;

// Falls back to the kernel table whenever no test path is set; the lock is held only while the
// path is copied, not while the file is read.
std::filesystem::path route_table_path() {
  std::lock_guard lock(g_route_table_lock);
  return g_route_table.value_or("/proc/net/route");
}

// Splits on spaces and tabs only; runs of separators yield no empty fields, so "eth0\t\t00000000"
// gives two fields.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

template <typename T>
std::optional<T> parse_number(std::string_view text, int base) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Resolving here also logs the selection, so each update or refresh reports which interface it
// found.
std::shared_ptr<const SocketPolicy> policy_of(const config::UnderlayConfig& underlay) {
  auto name = resolve_socket_policy(underlay);
  return std::make_shared<const SocketPolicy>(name ? SocketPolicy::device(std::move(*name)) : SocketPolicy::none());
}

void log_updated(const SocketPolicy& policy, std::uint64_t generation) {
  log::info(kBypassTarget, "Bypass config updated", {{"new", policy.debug_text()}, {"gen", generation}});
}

}  // namespace

std::string SocketPolicy::debug_text() const {
  if (!bind_to_device) return "None";
  return "BindToDevice(" + commons::debug_quote(*bind_to_device) + ")";
}

std::optional<std::string> underlay_override() {
  std::shared_lock lock(g_override_lock);
  return g_override;
}

void set_underlay_override(std::optional<std::string> name) {
  std::unique_lock lock(g_override_lock);
  g_override = std::move(name);
}

void set_route_table_path_for_testing(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(g_route_table_lock);
  g_route_table = std::move(path);
}

// The whole file is read first; when it cannot be opened, no line is scanned and the warning below
// is logged.
std::optional<std::string> detect_default_interface(const std::filesystem::path& route_table) {
  std::ifstream in(route_table, std::ios::binary);
  std::stringstream text;
  if (in) text << in.rdbuf();
  std::optional<std::string> chosen;
  std::uint32_t chosen_metric = 0;
  if (in) {
    std::string line;
    bool header = true;
    while (std::getline(text, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // The first line is the column header and is skipped whatever it contains.
      if (std::exchange(header, false)) continue;
      // Iface Destination Gateway Flags RefCnt Use Metric Mask ...: a usable default route has
      // destination and mask 0 and is up. A host route to 0.0.0.0 is not a default route.
      auto f = fields_of(line);
      if (f.size() < 8 || f[1] != "00000000" || f[7] != "00000000") continue;
      auto flags = parse_number<unsigned>(f[3], 16);
      auto metric = parse_number<std::uint32_t>(f[6], 10);
      // A route whose flags or metric field does not parse is skipped rather than ranked.
      if (!flags || !(*flags & kRouteFlagUp) || !metric) continue;
      if (network::is_loopback_or_virtual_interface(f[0])) continue;
      // Strict less-than keeps the earlier line on a tie: metric 100 for eth0 then 100 for wlan0
      // chooses eth0, while 50 for wlan0 would replace it.
      if (!chosen || *metric < chosen_metric) {
        chosen = std::string(f[0]);
        chosen_metric = *metric;
      }
    }
  }
  if (!chosen) {
    log::warn(kBypassTarget, "Could not auto-detect default interface, using empty config");
    return std::nullopt;
  }
  log::debug(kBypassTarget, fmt::format("Auto-detected default interface: {}", *chosen));
  return chosen;
}

std::optional<std::string> resolve_socket_policy(const config::UnderlayConfig& underlay) {
  using Mode = config::UnderlayMode;
  // Disabled is checked before the override, so a provided name never enables a disabled underlay;
  // every other mode yields to the override.
  if (underlay.mode == Mode::Disabled) return std::nullopt;
  if (auto provided = underlay_override()) {
    log::info(kBypassTarget, "Underlay using FFI-provided interface name", {{"name", *provided}});
    return provided;
  }
  switch (underlay.mode) {
    case Mode::Host:
      log::warn(kBypassTarget,
                "underlay.mode = \"host\" requires a host-provided underlay override; no FFI/protect override is "
                "currently configured");
      return std::nullopt;
    case Mode::InterfaceName: {
      // A name of only whitespace is treated like a missing name.
      auto trimmed = underlay.interface_name ? commons::unicode_trim(*underlay.interface_name) : std::string_view();
      if (trimmed.empty()) {
        log::warn(kBypassTarget, "underlay.mode = \"interface_name\" requires underlay.interface_name");
        return std::nullopt;
      }
      log::info(kBypassTarget, "Underlay using manually configured interface name", {{"iface", trimmed}});
      return std::string(trimmed);
    }
    case Mode::InterfaceIndex:
      log::warn(kBypassTarget, "underlay.mode = \"interface_index\" is not supported on this platform");
      return std::nullopt;
    case Mode::AutoDetect: {
      if (auto name = detect_default_interface(route_table_path())) {
        log::info(kBypassTarget, "Underlay auto-detection succeeded",
                  {{"bypass", SocketPolicy::device(*name).debug_text()}});
        return name;
      }
      log::warn(kBypassTarget, "Underlay auto-detection found no suitable interface");
      log::warn(kBypassTarget,
                "Underlay mode enabled but no effective socket policy is available; underlay connections may be "
                "routed through the tunnel");
      return std::nullopt;
    }
    case Mode::Disabled: break;
  }
  return std::nullopt;
}

void update_bypass_config(BypassState& state, config::UnderlayConfig underlay) {
  // Both writers hold this mutex from load to store, so a refresh cannot publish over an update
  // that started from the same snapshot.
  std::lock_guard lock(state.writer_);
  auto current = state.current_.load();
  auto policy = policy_of(underlay);
  // The next snapshot starts by sharing the current policy pointer; it is replaced only when the
  // resolved policy compares unequal.
  BypassSnapshot next{current->config, current->policy, current->generation};
  next.config.underlay = std::move(underlay);
  if (*policy != *current->policy) {
    next.policy = std::move(policy);
    next.generation = current->generation + 1;
    log_updated(*next.policy, next.generation);
  }
  // Published even when the policy is unchanged, because the underlay settings themselves were
  // replaced; the generation then stays the same.
  state.current_.store(std::move(next));
}

bool refresh_bypass_policy(BypassState& state) {
  std::lock_guard lock(state.writer_);
  auto current = state.current_.load();
  auto policy = policy_of(current->config.underlay);
  // Nothing is published when the policy is the same, so readers keep the same snapshot and
  // generation.
  if (*policy == *current->policy) return false;
  BypassSnapshot next{current->config, std::move(policy), current->generation + 1};
  log_updated(*next.policy, next.generation);
  state.current_.store(std::move(next));
  return true;
}

std::shared_ptr<const BypassSnapshot> load_bypass_snapshot(const BypassState& state) { return state.load(); }

}  // namespace trovane::platform::bypass
