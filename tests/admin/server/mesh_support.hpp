#pragma once

// A control store in a temporary directory and a control hub that records what the mesh routes
// ask of it, for the mesh route tests.

#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "admin/server/router.hpp"
#include "mesh/store/open_store.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

namespace trovane::admin::server::testing {

class FakeHub : public ControlHubView {
 public:
  FakeHub();
  boost::asio::awaitable<std::shared_ptr<void>> lock_mutations() override;
  std::vector<std::string> find_acl_references(std::string_view node_name) const override;
  std::expected<PreparedBroadcast, SnapshotBuildError> build_snapshots(const StoreEpochs& epochs) override;
  void broadcast(const PreparedBroadcast& snapshots) override;
  void evict_node_sessions(const NodeId& node) override;
  NodePresenceSnapshot presence_snapshot() const override;
  ControlHubStatus status() const override;

  mutable std::mutex mutex;
  std::map<std::string, std::vector<std::string>, std::less<>> acl_references;
  int failing_builds = 0;  // the next builds that fail
  std::vector<StoreEpochs> broadcasts;
  std::vector<NodeId> evicted;
  NodePresenceSnapshot presence;
  ControlHubStatus hub_status;
  std::size_t acl_lookups = 0;

 private:
  runtime::Sender<int> lock_tx_;
  std::shared_ptr<runtime::Receiver<int>> lock_rx_;
};

class FakeRelay : public RelayHubView {
 public:
  RelayHubStatus status() const override { return relay_status; }
  RelayHubStatus relay_status;
};

struct MeshFixture {
  MeshFixture();
  ~MeshFixture();

  // A node joined with the store's static token "open".
  NodeId join(std::uint8_t seed, std::string name, std::vector<std::string> roles = {"edge"});
  std::string hex(const NodeId& id) const;
  // Runs one request through the router as an authorised operator.
  AdminResponse request(std::string_view method, std::string_view target, std::string body = {});
  // Control and relay listeners configured and served certificates known, so join codes can be issued.
  void serve_join_codes();
  // Runs a write on the store's tables directly (records the store would refuse).
  void edit(const std::function<void(mesh::store::Txn&)>& edit);

  runtime::Runtime rt{3, 16};
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::filesystem::path dir;
  mesh::store::OpenedControlStore opened;
  std::shared_ptr<FakeHub> hub = std::make_shared<FakeHub>();
  std::shared_ptr<FakeRelay> relay = std::make_shared<FakeRelay>();
  std::shared_ptr<config::Config> config = std::make_shared<config::Config>();
  std::shared_ptr<MeshRuntime> mesh_runtime = std::make_shared<MeshRuntime>();
  AdminServerState state;
  std::string principal;
  std::string bearer;
};

}  // namespace trovane::admin::server::testing
