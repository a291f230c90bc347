#pragma once

// The bypass state: which host interface (the underlay) traffic that must not enter a tunnel is
// bound to, and which mesh prefixes never bypass it. Readers load an immutable snapshot without
// locking; the two writers (the reload path and network recovery) are serialised by one mutex
// so that neither publishes from a snapshot the other already replaced. The generation rises by
// exactly one for each publication that changes the socket policy.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/net/ip_address.hpp"
#include "commons/net/ip_network.hpp"
#include "config/underlay_config.hpp"
#include "runtime/snapshot.hpp"

namespace trovane::platform::bypass {

struct SocketPolicy {
  std::optional<std::string> bind_to_device;  // nothing: `None`
  static SocketPolicy none() { return {}; }
  static SocketPolicy device(std::string name) { return {std::move(name)}; }
  // `None`, or `BindToDevice("eth0")`.
  std::string debug_text() const;
  friend bool operator==(const SocketPolicy&, const SocketPolicy&) = default;
};

struct BypassConfig {
  std::vector<commons::net::IpNetwork> no_bypass_prefixes;  // each at its network address
  std::vector<commons::net::IpAddress> extra_addresses_a;
  std::vector<commons::net::IpAddress> extra_addresses_b;
  config::UnderlayConfig underlay;
};

struct BypassSnapshot {
  BypassConfig config;
  std::shared_ptr<const SocketPolicy> policy;  // shared by consecutive snapshots while unchanged
  std::uint64_t generation = 0;
};

class BypassState {
 public:
  explicit BypassState(BypassSnapshot first) : current_(std::move(first)) {}
  std::shared_ptr<const BypassSnapshot> load() const { return current_.load(); }

 private:
  friend void update_bypass_config(BypassState&, config::UnderlayConfig);
  friend bool refresh_bypass_policy(BypassState&);
  runtime::Snapshot<BypassSnapshot> current_;
  std::mutex writer_;
};

// The interface to bind to for these settings, or nothing. Reads the host override slot and, in
// auto_detect mode, the kernel's IPv4 routing table.
std::optional<std::string> resolve_socket_policy(const config::UnderlayConfig& underlay);

// The interface of the usable IPv4 default route of lowest metric in the routing table
// (/proc/net/route by default), or nothing.
std::optional<std::string> detect_default_interface(const std::filesystem::path& route_table = "/proc/net/route");

// Where /proc/net/route is read from; tests point it at a file of their own.
void set_route_table_path_for_testing(std::optional<std::filesystem::path> path);

// The policy of the given settings under the next generation when it differs; the snapshot's
// underlay settings are replaced in either case.
void update_bypass_config(BypassState& state, config::UnderlayConfig underlay);
// Selects the interface afresh for the snapshot's own settings; true when the policy changed
// and a new snapshot was published.
bool refresh_bypass_policy(BypassState& state);
std::shared_ptr<const BypassSnapshot> load_bypass_snapshot(const BypassState& state);

// A name an embedding host may provide; nothing in this executable sets it.
std::optional<std::string> underlay_override();
void set_underlay_override(std::optional<std::string> name);

}  // namespace trovane::platform::bypass
