#pragma once

// The log targets of the service's life cycle, fixed once (operators filter journald and log
// pipelines by them): they never follow where the code that logs them lives. Network recovery
// reports under `platform::network::kRecoveryTarget`, which the network monitor's restart line
// shares; the mesh supervision under the targets of `mesh/roles/log_targets.hpp`.

#include <string_view>

namespace trovane::app {

// The start sequence, the wait loop (signals, reloads, requests) and the host settings' apply and
// restore outcomes.
inline constexpr std::string_view kCliTarget = "trovane::cli";
// The proxy exceptions a host-settings plan would apply on start.
inline constexpr std::string_view kSystemNetworkTarget = "trovane::cli::system::network";
// Joining the service tasks at shutdown.
inline constexpr std::string_view kShutdownTarget = "trovane_core::app::shutdown";
// Raising the open-file limit.
inline constexpr std::string_view kResourceTarget = "trovane_core::commons::resource";
// Warnings of the loaded configuration.
inline constexpr std::string_view kCoreValidationTarget = "trovane_core::app::core_validation";
// The start-up storage preflight (a raw join token left in the configuration).
inline constexpr std::string_view kCoreStorageTarget = "trovane_core::app::core_storage";
// The memory-pressure monitor.
inline constexpr std::string_view kMemoryPressureTarget = "trovane_core::memory_pressure";
// The initial bypass policy built at start.
inline constexpr std::string_view kInitialBypassTarget = "trovane_core::app::bypass";

}  // namespace trovane::app
