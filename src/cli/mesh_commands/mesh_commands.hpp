/*
 * Plain records for each parsed `mesh` subcommand, filled by mesh_command_from_matches and used by
 * the subcommand bodies. MeshCommand holds one alternative of MeshSubcommand, and the token and
 * node groups nest a second variant with one record per leaf action. Records that call the Admin
 * API carry the shared MeshAdminApiArgs as api.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "admin/client/admin_api_args.hpp"

namespace trovane::cli::mesh_commands {

// The parsed `mesh` subcommands, ready for their bodies; nothing here depends on the parser.

enum class TrustMode { Pin, Webpki };

// The Admin API client options shared by every subcommand that talks to a running instance.
using MeshAdminApiArgs = admin::client::MeshAdminApiArgs;

struct MeshInitServerCommand {
  std::string public_endpoint;
  // Where init-server writes the generated Admin token, not a token to read.
  std::optional<std::filesystem::path> admin_token_file;
  bool force = false;
  bool print_fragment = false;
  std::optional<std::string> address_pool;
  // Starts at 9898, the same default the admin_port option is declared with.
  std::uint16_t admin_port = 9898;
  TrustMode trust = TrustMode::Pin;
  std::optional<std::filesystem::path> cert;
  std::optional<std::filesystem::path> key;
  std::string node_name;
  std::string relay_id;
  std::optional<std::string> join_token;
};

struct MeshStatusCommand {
  MeshAdminApiArgs api;
};

struct MeshNodesCommand {
  MeshAdminApiArgs api;
  bool full = false;
};

struct MeshTokensCommand {
  MeshAdminApiArgs api;
};

struct MeshIssueJoinCommand {
  MeshAdminApiArgs api;
  std::optional<std::string> label;
  std::optional<std::vector<std::string>> roles;  // absent when the option was not given
  std::uint64_t expires_in_secs = 3600;
  // The reader parses through u64 and refuses anything above the u32 maximum, so this field holds
  // every accepted value.
  std::uint32_t max_uses = 1;
  bool reusable = false;
  std::string trust_mode;  // sent unchanged; the Admin API judges it
  std::optional<std::filesystem::path> output_file;
};

struct MeshMigrateConfigCommand {};

struct MeshDecodeJoinCommand {
  std::optional<std::string> join_code;
  std::optional<std::filesystem::path> join_code_file;
  bool join_code_stdin = false;
};

struct MeshTokenRevokeCommand {
  MeshAdminApiArgs api;
  std::string token_id;
  std::optional<std::string> reason;
};

struct MeshTokenCommand {
  // Holds the single token action, revoke.
  std::variant<MeshTokenRevokeCommand> command;
};

struct MeshNodeDisableCommand {
  MeshAdminApiArgs api;
  std::string node_id;
  std::optional<std::string> reason;
};

struct MeshNodeRemoveCommand {
  MeshAdminApiArgs api;
  std::string node_id;
  std::optional<std::string> reason;
};

struct MeshNodeRenameCommand {
  MeshAdminApiArgs api;
  std::string node_id;
  // Taken unchanged from the positional; its DNS-label rule is not checked while parsing.
  std::string node_name;
};

struct MeshNodeCommand {
  std::variant<MeshNodeDisableCommand, MeshNodeRemoveCommand, MeshNodeRenameCommand> command;
};

using MeshSubcommand =
    std::variant<MeshInitServerCommand, MeshStatusCommand, MeshNodesCommand, MeshTokensCommand, MeshIssueJoinCommand,
                 MeshMigrateConfigCommand, MeshDecodeJoinCommand, MeshTokenCommand, MeshNodeCommand>;

struct MeshCommand {
  MeshSubcommand command;
};

}  // namespace trovane::cli::mesh_commands
