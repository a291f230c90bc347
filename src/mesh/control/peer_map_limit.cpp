#include "mesh/control/peer_map_limit.hpp"

#include <array>
#include <mutex>
#include <optional>

#include "mesh/control/peer_entries.hpp"
#include "mesh/control/snapshot_builders.hpp"
#include "runtime/clock.hpp"

namespace trovane::mesh::control {

namespace {

// The shortest dotted address.
constexpr std::size_t kShortestMeshIp = 7;

class ServerPeerMapBudget final : public store::PeerMapBudget {
 public:
  explicit ServerPeerMapBudget(std::weak_ptr<const ControlServer> server) : server_(std::move(server)) {}

  std::optional<std::size_t> entry_head_bytes(const store::NodeRecord& record) const override {
    if (server_.expired()) return std::nullopt;
    return peer_entry_head_bytes(record);
  }

  // Asked in every node change's write, so kept: what the empty result depends on changes only with
  // the ACL policy (replaced whole at a reload) and the digits of the counters, and the receiver's
  // address is written once, as a string.
  std::size_t empty_join_result_bytes(const store::StoreEpochs& epochs, std::size_t mesh_ip_chars) const override {
    const std::shared_ptr<const ControlServer> server = server_.lock();
    if (!server) return 0;
    const std::size_t extra = mesh_ip_chars > kShortestMeshIp ? mesh_ip_chars - kShortestMeshIp : 0;
    Shortest key{
        server->acl_policy->load(),
        {store::decimal_digits(epochs.last_peer_map_epoch), store::decimal_digits(epochs.last_acl_policy_epoch),
         store::decimal_digits(epochs.last_snapshot_batch_id)},
        0};
    {
      std::lock_guard lock(mutex_);
      if (shortest_ && shortest_->policy == key.policy && shortest_->digits == key.digits) {
        return shortest_->bytes + extra;
      }
    }
    key.bytes = control::empty_join_result_bytes(*server, epochs, kShortestMeshIp);
    const std::size_t bytes = key.bytes;
    std::lock_guard lock(mutex_);
    shortest_ = std::move(key);
    return bytes + extra;
  }

  std::uint64_t latest_last_seen() const override {
    const std::shared_ptr<const ControlServer> server = server_.lock();
    const runtime::Clock& clock = server && server->clock ? *server->clock : *runtime::system_clock();
    return clock.unix_seconds();
  }

  std::size_t frame_body_limit() const override {
    const std::shared_ptr<const ControlServer> server = server_.lock();
    return server ? server->frame_body_limit : wire::kMaxControlFrameBody;
  }

 private:
  std::weak_ptr<const ControlServer> server_;
  // The empty result for the shortest address, and what it was reckoned for.
  struct Shortest {
    std::shared_ptr<const acl::AclPolicy> policy;
    std::array<std::size_t, 3> digits{};
    std::size_t bytes = 0;
  };
  mutable std::mutex mutex_;
  mutable std::optional<Shortest> shortest_;
};

}  // namespace

std::shared_ptr<const store::PeerMapBudget> make_peer_map_budget(std::weak_ptr<const ControlServer> server) {
  return std::make_shared<const ServerPeerMapBudget>(std::move(server));
}

}  // namespace trovane::mesh::control
