#pragma once

// The `mesh` part of the command-line definition and its reader. Internal to the command line.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "cli/command_tree.hpp"
#include "cli/mesh_commands/mesh_commands.hpp"

namespace trovane::cli::mesh_commands {

// Adds the nine subcommands of `mesh`, in help order.
void build_mesh_subcommands(CommandTree& tree, CLI::App& mesh);
// The four Admin API client options, first on every subcommand that calls the Admin API.
void add_mesh_admin_api_args(CommandTree& tree, CLI::App& command);

std::expected<MeshCommand, ReaderError> mesh_command_from_matches(const CommandTree& tree, const CLI::App& mesh);
std::expected<MeshAdminApiArgs, ReaderError> mesh_admin_api_args_from_matches(const Matches& matches);

// 1..=65535, decimal, one optional leading '+', leading zeros allowed.
std::expected<std::uint16_t, std::string> parse_admin_port_arg(std::string_view text);
std::expected<TrustMode, std::string> parse_trust_mode(std::string_view text);

}  // namespace trovane::cli::mesh_commands
