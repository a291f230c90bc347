#pragma once

// What the mesh routes of the Admin API see of the running mesh: the control store, and the
// control and relay hubs through the narrow views below, which the mesh supervision fills from
// the live components (tests fill them with their own). Every handle is shared; copying the
// context per request only raises counts.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commons/crypto/bytes.hpp"
#include "commons/storage/storage_paths.hpp"
#include "config/config.hpp"
#include "mesh/acl/acl_policy_cell.hpp"
#include "mesh/control/peer_map_build.hpp"
#include "mesh/store/control_store.hpp"
#include "mesh/wire/messages.hpp"

namespace trovane::admin::server {

using trovane::mesh::store::NodeId;
using trovane::mesh::store::StoreEpochs;

struct RoleSet {
  bool control = false;
  bool edge = false;
  bool relay = false;
  bool gateway = false;
};

// One entry of a heartbeat's path summary, as the reporting node sent it.
using HeartbeatPathEntry = trovane::mesh::wire::HeartbeatPathEntry;

struct DirectPathReport {
  NodeId reporter{};
  std::int64_t reported_at_unix_seconds = 0;
  std::vector<HeartbeatPathEntry> entries;
};

struct NodePresenceEntry {
  NodeId node_id{};
  bool session_present = false;
  std::int64_t last_heartbeat_unix_seconds = 0;
  std::uint64_t seconds_since_last_heartbeat = 0;
};

struct NodePresenceSnapshot {
  std::vector<NodePresenceEntry> nodes;  // sorted by node id
  std::uint64_t online_count = 0;
  static constexpr std::uint64_t kOfflineThresholdSeconds = 90;
};

struct StunServerCounters {
  std::uint64_t binding_success_total = 0;
  std::uint64_t rate_limited_total = 0;
  std::uint64_t dropped_malformed_total = 0;
  std::uint64_t dropped_non_trovane_usage_total = 0;
};

struct ControlHubStatus {
  std::uint64_t session_count = 0;
  std::vector<DirectPathReport> direct_path_reports;
  mesh::control::PeerMapBuild last_peer_map;
  std::optional<StunServerCounters> stun;
  std::uint64_t endpoint_epoch = 0;
  std::uint64_t server_reflexive_candidate_change_total = 0;
  std::uint64_t snapshot_push_total = 0;
};

// A signed ACL and peer-map snapshot pair of one store write, ready to be queued to every session.
using PreparedBroadcast = std::shared_ptr<const void>;

struct SnapshotBuildError {
  enum class Stage : std::uint8_t { Acl, PeerMap } stage = Stage::Acl;
  std::string text;
};

class ControlHubView {
 public:
  virtual ~ControlHubView() = default;
  // Node mutations from every connection run one at a time under this lock; the guard releases it.
  virtual boost::asio::awaitable<std::shared_ptr<void>> lock_mutations() = 0;
  // Places in the active ACL policy that name `node_name`.
  virtual std::vector<std::string> find_acl_references(std::string_view node_name) const = 0;
  // The signed ACL snapshot and then the peer map with the epochs of a store write.
  virtual std::expected<PreparedBroadcast, SnapshotBuildError> build_snapshots(const StoreEpochs& epochs) = 0;
  virtual void broadcast(const PreparedBroadcast& snapshots) = 0;
  virtual void evict_node_sessions(const NodeId& node) = 0;
  virtual NodePresenceSnapshot presence_snapshot() const = 0;
  virtual ControlHubStatus status() const = 0;
};

struct RelayQueueState {
  std::uint64_t capacity = 0;
  bool drop_oldest = true;
  std::uint64_t enqueued = 0;
  std::uint64_t dropped_oldest = 0;
  std::uint64_t dropped_newest = 0;
  std::uint64_t depth_max = 0;
};

struct RelaySessionState {
  NodeId node_id{};
  std::uint64_t session_seq = 0;
  RelayQueueState queue;
};

struct RelayLifetimeTotals {
  NodeId node_id{};
  std::uint64_t enqueued = 0;
  std::uint64_t dropped_oldest = 0;
  std::uint64_t dropped_newest = 0;
  std::uint64_t depth_max = 0;
  std::uint64_t detached_sessions = 0;
};

struct UdpSidecarStatus {
  std::string listen_addr;
  std::uint64_t pending_probe_count = 0;
  struct Peer {
    NodeId node_id{};
    std::string addr;
    std::uint64_t last_seen_age_ms = 0;
  };
  std::vector<Peer> peers;
  // register_probe_rx ... expired_peers, in the order of the status document.
  std::vector<std::uint64_t> counters;
  config::RelayUdpSidecarPacingMode pacing_mode = config::RelayUdpSidecarPacingMode::Legacy;
  std::uint64_t target_bps = 0;
  std::uint64_t burst_bytes = 0;
  // sent_datagrams, sent_bytes, sleep_count, sleep_requested_us, sleep_elapsed_us, sleep_elapsed_max_us.
  std::vector<std::uint64_t> pacing_counters;
};

struct RelayHubStatus {
  std::vector<RelaySessionState> sessions;
  // sessions_total, max_conns_rejected, enqueued_control, enqueued_data, no_session, rate_limited,
  // queue_full_control, queue_full_data.
  std::vector<std::uint64_t> forward;
  std::vector<RelayLifetimeTotals> lifetime;
  std::optional<UdpSidecarStatus> udp_sidecar;
};

class RelayHubView {
 public:
  virtual ~RelayHubView() = default;
  virtual RelayHubStatus status() const = 0;
};

// The DER of the certificates the control and relay listeners serve, kept when their TLS
// configurations are built at start. Join codes pin these, not whatever the files on disk hold
// later. Empty until the supervision has built the listeners.
class ServedCertificates {
 public:
  void set(std::vector<std::uint8_t> control_der, std::vector<std::uint8_t> relay_der);
  // The SHA-256 of each served DER as 64 lowercase hexadecimal digits; nothing until set.
  struct Pins {
    std::string control_sha256;
    std::string relay_sha256;
  };
  std::optional<Pins> pins() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Pins> pins_;
};

struct MeshRuntime {
  std::string domain;
  NodeId own_node_id{};
  std::shared_ptr<trovane::mesh::acl::AclPolicyCell> acl_policy = std::make_shared<trovane::mesh::acl::AclPolicyCell>();
};

struct MeshAdminContext {
  struct ServerHandles {
    std::shared_ptr<trovane::mesh::store::ControlStore> control_store;
    std::shared_ptr<ControlHubView> control_hub;
    std::shared_ptr<RelayHubView> relay_hub;
  };
  std::optional<ServerHandles> server_handles;
  commons::storage::StoragePaths storage_paths;
  std::shared_ptr<const config::Config> config;
  std::shared_ptr<const MeshRuntime> mesh_runtime;
  RoleSet roles;
  std::shared_ptr<ServedCertificates> served_certificates = std::make_shared<ServedCertificates>();

  trovane::mesh::store::ControlStore* control_store() const {
    return server_handles ? server_handles->control_store.get() : nullptr;
  }
  ControlHubView* control_hub() const { return server_handles ? server_handles->control_hub.get() : nullptr; }
  RelayHubView* relay_hub() const { return server_handles ? server_handles->relay_hub.get() : nullptr; }
};

}  // namespace trovane::admin::server
