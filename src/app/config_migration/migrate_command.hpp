#pragma once

// `config migrate`: the offline rewrite of a pre-release configuration into a new file. The input
// is only ever read; the output must be another file and is written atomically, and only after
// the rewritten text has loaded and passed the rule checks.

#include <expected>
#include <filesystem>
#include <string>

#include "app/config_migration/legacy_layout.hpp"

namespace trovane::app::config_migration {

struct MigrateRequest {
  std::filesystem::path input;   // as typed; relative to the current directory
  std::filesystem::path output;  // as typed
  bool force = false;            // replace an existing output
};

// What the command prints after the output is written: the paths, one line per change (or that
// there was none), the warnings with their count, and the reminder that the source is untouched.
std::string migration_report(const MigrateRequest& request, const MigrationOutcome& outcome);

// The report to print after a successful write, or the one error text.
std::expected<std::string, std::string> run_config_migrate(const MigrateRequest& request);

// Whether the two paths name one file: the same device and inode when both exist, else the same
// canonical path, else the same path as typed up to repeated separators, a trailing separator and
// inner "." components.
bool is_same_file(const std::filesystem::path& input, const std::filesystem::path& output);

}  // namespace trovane::app::config_migration
