#pragma once

// What holds a running instance together: its configuration snapshot, its cancellation tokens,
// the control-request queue and the handles of every task it started, so that shutdown can
// collect each one exactly once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "admin/server/mesh_context.hpp"
#include "app/runtime_settings.hpp"
#include "commons/storage/storage_paths.hpp"
#include "config/load_section_checks.hpp"
#include "mesh/roles/mesh_roles.hpp"
#include "platform/bypass/bypass_state.hpp"
#include "platform/network/network_event.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "runtime/shutdown_token.hpp"
#include "runtime/snapshot.hpp"
#include "runtime/task.hpp"


namespace trovane::app {

// What a completed reload reports.
struct ReloadOutcome {
  std::vector<std::string> restart_required_keys;
  std::uint64_t rules_count = 0;
  bool success = true;
  bool restart_required = false;
};

// The answer to a reload request: the outcome when applied, the keys when a restart is needed,
// the error text when the reload failed.
struct RestartRequiredKeys {
  std::vector<std::string> keys;
};
using ReloadReply = std::variant<ReloadOutcome, RestartRequiredKeys, std::string>;

struct ControlRequest {
  enum class Kind : std::uint8_t { Reload, Restart } kind = Kind::Reload;
  std::optional<runtime::OneshotSender<ReloadReply>> reply;  // reload only
};

inline constexpr std::size_t kControlQueueCapacity = 1;

// The parts of the instance that neighbouring services fill in. Each stays the least that the
// life cycle needs until its own service replaces it.
struct Instance {
  std::vector<runtime::ServiceTaskHandle> service_tasks;
  // The built mesh roles, when the configuration enables the mesh; dropping them after shutdown
  // closes the control store.
  std::optional<mesh::roles::MeshRoles> mesh;
  // The DER the listeners serve, set once they are built; join codes pin it.
  std::shared_ptr<admin::server::ServedCertificates> served_certificates =
      std::make_shared<admin::server::ServedCertificates>();
  // The effective configuration, swapped whole; readers take a snapshot.
  std::shared_ptr<runtime::Snapshot<config::Config>> config = std::make_shared<runtime::Snapshot<config::Config>>();
  commons::storage::StoragePaths paths;
  config::CapabilityOptions capability_options;
  std::shared_ptr<AdminSettingsHolder> admin_settings = std::make_shared<AdminSettingsHolder>();
  std::shared_ptr<platform::bypass::BypassState> bypass =
      std::make_shared<platform::bypass::BypassState>(platform::bypass::BypassSnapshot{
          {}, std::make_shared<const platform::bypass::SocketPolicy>(), 0});
  // The desktop channel: network events after recovery handled them. Nothing subscribes to it.
  std::optional<platform::network::NetworkEventSender> network_events;
  std::optional<runtime::Sender<ControlRequest>> control_tx;
  std::optional<runtime::Receiver<ControlRequest>> control_rx;
  runtime::ShutdownToken core_token;
  std::optional<runtime::ServiceTaskHandle> network_producer;
  std::optional<runtime::ServiceTaskHandle> network_dispatcher;
};

using mesh::roles::kShutdownJoinDeadline;

// Waits for one service task until the deadline, then aborts it and waits for it to end.
boost::asio::awaitable<void> join_service_task(std::chrono::steady_clock::time_point deadline,
                                               runtime::ServiceTaskHandle task);

// Cancels the tokens and collects every task of the instance under the shutdown deadlines, the
// mesh roles' last. Every service task shares `join_deadline`, so ten stubborn tasks cost one wait,
// not ten.
boost::asio::awaitable<void> shutdown_instance(Instance& instance, std::chrono::steady_clock::time_point join_deadline);
boost::asio::awaitable<void> shutdown_instance(Instance& instance);

// The host settings restore beside the instance shutdown; the restore's error text, if any.
boost::asio::awaitable<std::optional<std::string>> shutdown_and_restore_host_settings(
    const std::filesystem::path& state_dir, Instance& instance, bool applied);

}  // namespace trovane::app
