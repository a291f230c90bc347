#pragma once

#include "cli/commands.hpp"
#include "cli/run_outcome.hpp"
#include "runtime/log/local_offset.hpp"

namespace trovane::cli {

// Runs one parsed command to completion and returns its outcome or its error text unchanged.
// `version` never gets here: the entry answers it before anything else starts.
CommandResult run_command(const Cli& cli, runtime::log::LocalUtcOffset offset);

// `ip calc`: reads the GeoIP file when one is named, then prints the report.
CommandStatus run_ip_calc(const IpCalcArgs& args);

}  // namespace trovane::cli
