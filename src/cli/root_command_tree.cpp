/*
 * Builds the full command-line tree that the parser uses. A CommandTree owns the CLI11 root app:
 * add_command hangs a subcommand under a parent, and add_arg attaches flags, options and
 * positionals to it. Each parent that has subcommands is passed to make_group once its children
 * are added. build_cli_command adds the top-level commands in a fixed order and hands the system,
 * ip and mesh subtrees to helpers. Only names, help text, defaults and argument shapes are set
 * here; no command body runs.
 */
#include <CLI/CLI.hpp>

#include "cli/command_tree.hpp"
#include "cli/mesh_commands/mesh_command_tree.hpp"

namespace trovane::cli {
namespace {

// Adds the --name option with default "trovane" to one daemon subcommand. stop, enable and disable
// get only this option. install and restart declare the same option inline, next to their own
// flags.
void add_daemon_selection_args(CommandTree& tree, CLI::App& command) {
  tree.add_arg(command, with_default(option_arg("name", "Platform-neutral service instance name"), "trovane"));
}

// Adds the --json flag, shared by `network apply` and `network restore`.
void add_output_args(CommandTree& tree, CLI::App& command) {
  tree.add_arg(command, flag_arg("json", "Print the result as JSON"));
}

// Fills `system` with two groups: daemon (install, restart, stop, enable, disable) and network
// (apply, restore). Each group is made here after its children are added. `system` itself is
// grouped by the caller.
void add_system_commands(CommandTree& tree, CLI::App& system) {
  CLI::App& daemon = tree.add_command(system, "daemon", "Manage Trovane daemon installation and automatic startup");
  CLI::App& install =
      tree.add_command(daemon, "install", "Install the platform daemon definition and enable automatic startup");
  tree.add_arg(install, with_default(option_arg("name", "Platform-neutral service instance name"), "trovane"));
  tree.add_arg(install, flag_arg("force", "Replace a different existing Trovane service definition"));
  tree.add_arg(install, flag_arg("print", "Print the current platform's service definition without installing it"));
  CLI::App& restart =
      tree.add_command(daemon, "restart", "Restart the installed daemon, starting it if it is not currently loaded");
  tree.add_arg(restart, with_default(option_arg("name", "Platform-neutral service instance name"), "trovane"));
  // Unlike install's --force, which replaces a service definition, restart's --force stops other
  // Trovane processes holding this instance's databases.
  tree.add_arg(restart, flag_arg("force", "Stop verified Trovane processes holding this instance's databases before restarting"));
  add_daemon_selection_args(
      tree, tree.add_command(daemon, "stop", "Stop the installed daemon without changing automatic startup"));
  add_daemon_selection_args(
      tree, tree.add_command(daemon, "enable", "Enable automatic startup for the installed Trovane daemon"));
  add_daemon_selection_args(
      tree, tree.add_command(daemon, "disable", "Disable automatic startup without stopping the running Trovane daemon"));
  tree.make_group(daemon);

  CLI::App& network = tree.add_command(system, "network", "Manage host DNS and proxy settings");
  add_output_args(tree, tree.add_command(network, "apply",
                                         "Apply host DNS/proxy settings from [system.network] and save the prior state"));
  add_output_args(tree,
                  tree.add_command(network, "restore", "Restore the host DNS/proxy snapshot saved by network apply"));
  tree.make_group(network);
}

// Fills `ip` with calc, contains and merge. calc takes one required positional and an optional
// GeoIP file. contains takes one address followed by a list. merge takes only a list.
void add_ip_commands(CommandTree& tree, CLI::App& ip) {
  CLI::App& calc = tree.add_command(
      ip, "calc", "Calculate network information for an IP address or CIDR block",
      "Calculate network information for an IP address or CIDR block\n\n"
      "Accepts a bare IP (treated as /32 or /128) or a CIDR notation. Displays network address, netmask, host range, "
      "address type, and more.\n\n"
      "Examples: trovane ip calc 192.168.1.0/24 trovane ip calc 8.8.8.8 trovane ip calc 2001:db8::/32 trovane ip calc "
      "8.8.8.8 --geoip-path ./GeoIP.dat");
  tree.add_arg(calc, positional_arg("address", true, "IP address or CIDR to calculate (e.g. 192.168.1.0/24, 8.8.8.8, 2001:db8::/32)"));
  tree.add_arg(calc, option_arg("geoip_path", "Path to a GeoIP .dat file; when provided, matching GeoIP tags are appended to the output"));

  CLI::App& contains = tree.add_command(
      ip, "contains", "Check whether an IP address belongs to one or more CIDR ranges",
      "Check whether an IP address belongs to one or more CIDR ranges\n\n"
      "The first argument is the IP address to test, followed by one or more CIDR ranges. Each range is checked "
      "independently and the result is printed with a match/no-match indicator.\n\n"
      "Examples: trovane ip contains 192.168.1.100 192.168.0.0/16 trovane ip contains 10.0.0.1 192.168.0.0/16 "
      "10.0.0.0/8 172.16.0.0/12");
  tree.add_arg(contains, positional_arg("ip", true, "IP address to check (e.g. 192.168.1.100)"));
  // The count given to positional_list_arg (1 here, 2 for merge) matches the "one or more" and
  // "two or more" minimums stated in the help text.
  tree.add_arg(contains, positional_list_arg("cidrs", 1, "One or more CIDR ranges to match against (e.g. 192.168.0.0/16 10.0.0.0/8)"));

  CLI::App& merge = tree.add_command(
      ip, "merge", "Merge and aggregate a list of CIDR ranges",
      "Merge and aggregate a list of CIDR ranges\n\n"
      "Takes two or more CIDR ranges, merges overlapping and adjacent networks, and outputs the minimal set of CIDRs "
      "that cover the same address space. IPv4 and IPv6 ranges are aggregated separately.\n\n"
      "Examples: trovane ip merge 192.168.0.0/24 192.168.1.0/24 trovane ip merge 10.0.0.0/8 10.1.0.0/16 "
      "172.16.0.0/12");
  tree.add_arg(merge, positional_list_arg("cidrs", 2, "Two or more CIDR ranges to merge (e.g. 192.168.0.0/24 192.168.1.0/24)"));
}

}  // namespace

// Returns the tree by unique_ptr, so the CLI11 apps that the helpers took by reference stay at
// stable addresses inside it.
std::unique_ptr<CommandTree> build_cli_command() {
  auto tree = std::make_unique<CommandTree>();
  CLI::App& root = tree->root();

  // `start` takes no arguments of its own. It reads only the global --config and --state-dir
  // options.
  tree->add_command(root, "start", "Start the Trovane services compiled into this binary");

  CLI::App& test = tree->add_command(root, "test", "Validate the configuration file");
  tree->add_arg(test, flag_arg("full", "Full validation including dataset loading"));

  CLI::App& config = tree->add_command(root, "config", "Offline configuration utilities");
  CLI::App& migrate = tree->add_command(
      config, "migrate", "Normalize a config written in a pre-release v1 layout (offline; never modifies the input)");
  // Both paths are required options of kind Path. The help text promises that the input is only
  // read and that the output differs from it.
  tree->add_arg(migrate, required_arg(option_arg("input", "Path to the existing config file (read-only)", ArgKind::Path)));
  tree->add_arg(migrate, required_arg(option_arg("output", "Path to write the normalized result (must not be the input)", ArgKind::Path)));
  tree->add_arg(migrate, flag_arg("force", "Overwrite the output file when it already exists"));
  tree->make_group(config);

  CLI::App& admin = tree->add_command(root, "admin", "Admin server utilities");
  CLI::App& token = tree->add_command(admin, "token", "Admin bearer token utilities");
  CLI::App& generate = tree->add_command(token, "generate", "Generate a raw bearer token and its config hash");
  // Without --output_file, the help text says the token goes to admin.token under the state
  // directory.
  tree->add_arg(generate, option_arg("output_file", "Write the raw token to this file instead of <state_dir>/admin.token", ArgKind::Path));
  tree->add_arg(generate,
                flag_arg("force", "Replace an existing token file"));
  tree->add_arg(generate, flag_arg("show_token", "Also print the raw token to stdout"));
  tree->make_group(token);
  tree->make_group(admin);

  CLI::App& mesh = tree->add_command(root, "mesh", "Mesh bootstrap and administration utilities");
  // The mesh subtree is built by mesh_commands and grouped here afterward, like the other parents.
  mesh_commands::build_mesh_subcommands(*tree, mesh);
  tree->make_group(mesh);

  // `reload` takes no arguments. The target server is found from the process list, not from
  // options.
  tree->add_command(root, "reload", "Reload configuration (send signal to a running Trovane process)");

  CLI::App& system = tree->add_command(root, "system", "Manage the Trovane daemon and host network settings");
  add_system_commands(*tree, system);
  tree->make_group(system);

  CLI::App& ip = tree->add_command(root, "ip",
                                   "IP/CIDR utilities (network calculation, membership check, CIDR aggregation)");
  add_ip_commands(*tree, ip);
  tree->make_group(ip);

  // Version output is available both as this `version` subcommand and as the -V/--version flag set
  // below.
  tree->add_command(root, "version", "Print Trovane version (semver + git commit, e.g. 1.0.1+9bc95fa)");
  tree->add_help_command(root);

  root.set_version_flag("-V,--version", "");
  // The about text is set last, after every command has been registered on root.
  tree->set_about(root, "A modern network traffic control tool");
  return tree;
}

}  // namespace trovane::cli
