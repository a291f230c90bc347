#pragma once

// The log target of the bypass state, fixed once (operators filter journald and log pipelines by
// it): its updates and the underlay interface selection report under it, also when the selection
// runs for the initial policy at start (which itself reports under `app::kInitialBypassTarget`).

#include <string_view>

namespace trovane::platform::bypass {

inline constexpr std::string_view kBypassTarget = "trovane_platform::bypass";

}  // namespace trovane::platform::bypass
