#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/mesh_commands/mesh_commands.hpp"

namespace trovane::cli {

// The parsed command line as plain records: command bodies take these and never see the parser.

struct StartCommand {};

struct TestCommand {
  bool full = false;
};

struct MigrateCommand {
  std::filesystem::path input;
  std::filesystem::path output;
  bool force = false;
};

struct ConfigCommand {
  MigrateCommand migrate;
};

struct AdminTokenGenerateCommand {
  std::optional<std::filesystem::path> output_file;
  bool force = false;
  bool show_token = false;
};

struct AdminTokenCommand {
  AdminTokenGenerateCommand generate;
};

struct AdminCommand {
  AdminTokenCommand token;
};

struct ReloadCommand {};

struct DaemonInstallCommand {
  std::string name;
  bool force = false;
  bool print = false;
};

struct DaemonRestartCommand {
  std::string name;
  bool force = false;
};

// The instance selection shared by `stop`, `enable` and `disable`.
struct DaemonSelectionCommand {
  std::string name;
};

struct DaemonStop {
  DaemonSelectionCommand selection;
};
struct DaemonEnable {
  DaemonSelectionCommand selection;
};
struct DaemonDisable {
  DaemonSelectionCommand selection;
};

struct DaemonCommand {
  std::variant<DaemonInstallCommand, DaemonRestartCommand, DaemonStop, DaemonEnable, DaemonDisable> command;
};

struct OutputArgs {
  bool json = false;
};

struct NetworkApply {
  OutputArgs output;
};
struct NetworkRestore {
  OutputArgs output;
};

struct NetworkCommand {
  std::variant<NetworkApply, NetworkRestore> command;
};

struct SystemCommand {
  std::variant<DaemonCommand, NetworkCommand> command;
};

struct IpCalcArgs {
  std::string address;
  std::optional<std::string> geoip_path;
};

struct IpContainsArgs {
  std::string ip;
  std::vector<std::string> cidrs;
};

struct IpMergeArgs {
  std::vector<std::string> cidrs;
};

struct IpCommand {
  std::variant<IpCalcArgs, IpContainsArgs, IpMergeArgs> command;
};

struct VersionCommand {};

using Command = std::variant<StartCommand, TestCommand, ConfigCommand, AdminCommand, mesh_commands::MeshCommand, ReloadCommand,
                             SystemCommand, IpCommand, VersionCommand>;

// The global options, as typed: `--config` is text and resolved by whoever needs it,
// `--state-dir` a path.
struct GlobalArgs {
  std::optional<std::string> config;
  std::optional<std::filesystem::path> state_dir;
};

struct Cli {
  std::optional<std::string> config;
  std::optional<std::filesystem::path> state_dir;
  std::optional<Command> command;  // absent: no command was given, which runs `start`

  GlobalArgs globals() const { return {config, state_dir}; }
};

}  // namespace trovane::cli
