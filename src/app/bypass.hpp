#pragma once

// The instance's bypass state, built once during core construction from the loaded
// configuration: the underlay settings, the mesh address pool as the one prefix that never
// bypasses the tunnel, and the first interface selection.

#include <memory>

#include "config/config.hpp"
#include "platform/bypass/bypass_state.hpp"

namespace trovane::app {

std::shared_ptr<platform::bypass::BypassState> build_initial_bypass_config(const config::Config& config);

}  // namespace trovane::app
