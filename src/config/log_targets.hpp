#pragma once

// The log target of the configuration checks, fixed once (operators filter journald and log
// pipelines by it): it names the host-name normalisation the checks share with the platform, not
// the folder its code lives in.

#include <string_view>

namespace trovane::config {

// A host name that the IDNA conversion refuses while a pattern is normalised.
inline constexpr std::string_view kIdnaTarget = "trovane_platform::ip";

}  // namespace trovane::config
