#include "mesh/control/peer_map_limit.hpp"

#include "mesh/control/peer_entries.hpp"
#include "mesh/control/snapshot_builders.hpp"
#include "runtime/clock.hpp"

namespace trovane::mesh::control {

namespace {

class ServerPeerMapBudget final : public store::PeerMapBudget {
 public:
  explicit ServerPeerMapBudget(std::weak_ptr<const ControlServer> server) : server_(std::move(server)) {}

  std::optional<std::size_t> entry_head_bytes(const store::NodeRecord& record) const override {
    if (server_.expired()) return std::nullopt;
    return peer_entry_head_bytes(record);
  }

  std::size_t empty_join_result_bytes(const store::StoreEpochs& epochs, std::size_t mesh_ip_chars) const override {
    const std::shared_ptr<const ControlServer> server = server_.lock();
    if (!server) return 0;
    return control::empty_join_result_bytes(*server, epochs, mesh_ip_chars);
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
};

}  // namespace

std::shared_ptr<const store::PeerMapBudget> make_peer_map_budget(std::weak_ptr<const ControlServer> server) {
  return std::make_shared<const ServerPeerMapBudget>(std::move(server));
}

}  // namespace trovane::mesh::control
