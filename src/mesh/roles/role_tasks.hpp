#pragma once

// The tasks the mesh roles run, grouped by the phase that stops them, and the phases' shutdown.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "runtime/task.hpp"

namespace trovane::mesh::roles {

inline constexpr std::chrono::seconds kShutdownJoinDeadline{5};

struct ControlListenerTasks {
  std::vector<runtime::TaskHandle> direct_endpoint;  // STUN receive loops, direct-endpoint push loop
  std::vector<runtime::TaskHandle> listener;         // accept loop, then the hub event loop
};

// Each part is installed once, by the roles' start: the control listener, then the relay, then the
// control role's direct-endpoint list. Installing a part twice is a programming error and stops the
// process.
struct ServerTaskSet {
  std::optional<ControlListenerTasks> control;
  std::optional<std::vector<runtime::TaskHandle>> relay;  // accept loop, then the UDP receive loop

  void install_control_listener(std::vector<runtime::TaskHandle> listener);
  void install_relay_server(std::vector<runtime::TaskHandle> tasks);
  void install_control_direct_endpoint(std::vector<runtime::TaskHandle> tasks);

 private:
  bool direct_endpoint_installed_ = false;
};

struct ShutdownPhase {
  std::string name;
  std::vector<runtime::TaskHandle> tasks;
  std::chrono::steady_clock::time_point deadline;
};

// Waits for each task until the deadline, aborting and then joining one that has not stopped.
boost::asio::awaitable<void> run_shutdown_phase(ShutdownPhase phase);

// Runs "relay.server", "control.direct_endpoint" and "control.listener" in that order under one
// deadline, skipping an absent part silently. The set is left empty: a second call does nothing.
boost::asio::awaitable<void> shutdown_server_tasks(ServerTaskSet& tasks,
                                                   std::chrono::steady_clock::time_point deadline);

}  // namespace trovane::mesh::roles
