/*
 * Turns the argument vector into a ParseOutcome: either printed text with an exit status (help,
 * version, usage errors) or a Cli record. parse_command_line splits empty inline values and lets
 * the CLI11 tree parse. It maps parser exceptions to help or reworded errors and handles help
 * commands and bare groups. It then reads the chosen chain into typed commands through the read_*
 * functions, which match each level's subcommand by name. Read errors are reported against a newly
 * built tree, at the command that raised them.
 */
#include "cli/command_line.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <regex>

#include "cli/command_tree.hpp"
#include "cli/mesh_commands/mesh_command_tree.hpp"
#include "commons/exit_status.hpp"
#include "commons/expected.hpp"
#include "version.hpp"

namespace trovane::cli {
namespace {

// The chosen command at every level, from the root down.
std::vector<const CLI::App*> chosen_chain(const CLI::App& root) {
  // Follows the first chosen subcommand at each level until a level has none, so the last entry is
  // the deepest command given.
  std::vector<const CLI::App*> chain{&root};
  while (true) {
    auto chosen = chain.back()->get_subcommands();
    if (chosen.empty()) return chain;
    chain.push_back(chosen.front());
  }
}

const CLI::App* find_subcommand(const CLI::App& command, const std::string& name) {
  // The accept-all filter lists every subcommand, not only the one chosen in this parse, so help
  // can walk to any command by name.
  for (const CLI::App* sub : command.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->get_name() == name) return sub;
  }
  return nullptr;
}

// Any of the command's options given at least once makes this true.
bool received_arguments(const CLI::App& command) {
  for (const CLI::Option* option : command.get_options()) {
    if (option->count() > 0) return true;
  }
  return false;
}

std::expected<ConfigCommand, ReaderError> read_config(const CommandTree& tree, const CLI::App& config) {
  const CLI::App* sub = Matches(tree, config).subcommand();
  if (sub == nullptr) return std::unexpected(missing_subcommand_error(config));
  // migrate is the only subcommand read under config.
  if (sub->get_name() != "migrate") return std::unexpected(unrecognized_subcommand_error(config, sub->get_name()));
  const Matches m(tree, *sub);
  ConfigCommand c;
  TROVANE_TRY_ASSIGN(c.migrate.input, m.required_path("input"));
  TROVANE_TRY_ASSIGN(c.migrate.output, m.required_path("output"));
  c.migrate.force = m.flag("force");
  return c;
}

std::expected<AdminCommand, ReaderError> read_admin(const CommandTree& tree, const CLI::App& admin) {
  const CLI::App* token = Matches(tree, admin).subcommand();
  if (token == nullptr) return std::unexpected(missing_subcommand_error(admin));
  if (token->get_name() != "token") return std::unexpected(unrecognized_subcommand_error(admin, token->get_name()));
  // The admin path must be exactly `token generate`; a missing or other name is reported against
  // its own parent level.
  const CLI::App* generate = Matches(tree, *token).subcommand();
  if (generate == nullptr) return std::unexpected(missing_subcommand_error(*token));
  if (generate->get_name() != "generate") {
    return std::unexpected(unrecognized_subcommand_error(*token, generate->get_name()));
  }
  const Matches m(tree, *generate);
  AdminCommand c;
  c.token.generate.output_file = m.path("output_file");
  c.token.generate.force = m.flag("force");
  c.token.generate.show_token = m.flag("show_token");
  return c;
}

std::expected<DaemonSelectionCommand, ReaderError> read_selection(const Matches& m) {
  DaemonSelectionCommand c;
  TROVANE_TRY_ASSIGN(c.name, m.required_text("name"));
  return c;
}

std::expected<SystemCommand, ReaderError> read_system(const CommandTree& tree, const CLI::App& system) {
  const CLI::App* group = Matches(tree, system).subcommand();
  if (group == nullptr) return std::unexpected(missing_subcommand_error(system));
  const CLI::App* sub = Matches(tree, *group).subcommand();
  // sub is looked up before the group name is checked; for an unknown group it goes unused and the
  // error names the group under system.
  if (group->get_name() == "daemon") {
    if (sub == nullptr) return std::unexpected(missing_subcommand_error(*group));
    const Matches m(tree, *sub);
    const std::string& name = sub->get_name();
    DaemonCommand daemon;
    if (name == "install") {
      DaemonInstallCommand c;
      TROVANE_TRY_ASSIGN(c.name, m.required_text("name"));
      c.force = m.flag("force");
      c.print = m.flag("print");
      daemon.command = std::move(c);
    } else if (name == "restart") {
      DaemonRestartCommand c;
      TROVANE_TRY_ASSIGN(c.name, m.required_text("name"));
      c.force = m.flag("force");
      daemon.command = std::move(c);
    } else if (name == "stop") {
      DaemonStop c;
      TROVANE_TRY_ASSIGN(c.selection, read_selection(m));
      daemon.command = std::move(c);
    } else if (name == "enable") {
      DaemonEnable c;
      TROVANE_TRY_ASSIGN(c.selection, read_selection(m));
      daemon.command = std::move(c);
    } else if (name == "disable") {
      DaemonDisable c;
      TROVANE_TRY_ASSIGN(c.selection, read_selection(m));
      daemon.command = std::move(c);
    } else {
      return std::unexpected(unrecognized_subcommand_error(*group, name));
    }
    return SystemCommand{std::move(daemon)};
  }
  if (group->get_name() == "network") {
    if (sub == nullptr) return std::unexpected(missing_subcommand_error(*group));
    const Matches m(tree, *sub);
    // apply and restore take the same --json output argument.
    const OutputArgs output{.json = m.flag("json")};
    if (sub->get_name() == "apply") return SystemCommand{NetworkCommand{NetworkApply{output}}};
    if (sub->get_name() == "restore") return SystemCommand{NetworkCommand{NetworkRestore{output}}};
    return std::unexpected(unrecognized_subcommand_error(*group, sub->get_name()));
  }
  return std::unexpected(unrecognized_subcommand_error(system, group->get_name()));
}

std::expected<IpCommand, ReaderError> read_ip(const CommandTree& tree, const CLI::App& ip) {
  const CLI::App* sub = Matches(tree, ip).subcommand();
  if (sub == nullptr) return std::unexpected(missing_subcommand_error(ip));
  const Matches m(tree, *sub);
  const std::string& name = sub->get_name();
  if (name == "calc") {
    IpCalcArgs c;
    TROVANE_TRY_ASSIGN(c.address, m.required_text("address"));
    TROVANE_TRY_ASSIGN(c.geoip_path, m.text("geoip_path"));
    return IpCommand{std::move(c)};
  }
  if (name == "contains") {
    IpContainsArgs c;
    TROVANE_TRY_ASSIGN(c.ip, m.required_text("ip"));
    // An absent cidrs list becomes empty, so contains and merge always receive a vector.
    std::optional<std::vector<std::string>> cidrs;
    TROVANE_TRY_ASSIGN(cidrs, m.list("cidrs"));
    c.cidrs = cidrs.value_or(std::vector<std::string>{});
    return IpCommand{std::move(c)};
  }
  if (name == "merge") {
    IpMergeArgs c;
    std::optional<std::vector<std::string>> cidrs;
    TROVANE_TRY_ASSIGN(cidrs, m.list("cidrs"));
    c.cidrs = cidrs.value_or(std::vector<std::string>{});
    return IpCommand{std::move(c)};
  }
  return std::unexpected(unrecognized_subcommand_error(ip, name));
}

template <typename Record>
std::expected<std::optional<Command>, ReaderError> as_command(std::expected<Record, ReaderError> record) {
  // Passes the reader's error on, or wraps its record in Command, so every branch of read_command
  // has the same type.
  if (!record) return std::unexpected(std::move(record.error()));
  return Command{std::move(*record)};
}

std::expected<std::optional<Command>, ReaderError> read_command(const CommandTree& tree, const CLI::App& command) {
  const std::string& name = command.get_name();
  const Matches m(tree, command);
  if (name == "start") return Command{StartCommand{}};
  if (name == "test") return Command{TestCommand{.full = m.flag("full")}};
  if (name == "config") return as_command(read_config(tree, command));
  if (name == "admin") return as_command(read_admin(tree, command));
  if (name == "mesh") {
    return as_command(mesh_commands::mesh_command_from_matches(tree, command));
  }
  if (name == "reload") return Command{ReloadCommand{}};
  if (name == "system") return as_command(read_system(tree, command));
  if (name == "ip") return as_command(read_ip(tree, command));
  if (name == "version") return Command{VersionCommand{}};
  // An unknown name is not an error here: it yields an empty optional, and the Cli is returned
  // without a command.
  return std::optional<Command>();
}

// The root reader. Global options may be given at any level; the last one given wins.
std::expected<Cli, ReaderError> read_cli(const CommandTree& tree, const std::vector<const CLI::App*>& chain) {
  Cli cli;
  for (const CLI::App* level : chain) {
    const Matches m(tree, *level);
    std::optional<std::string> config;
    TROVANE_TRY_ASSIGN(config, m.text("config"));
    // Levels are read root first, so a later level overrides an earlier one, e.g. `--config a
    // start --config b` keeps b.
    if (config) cli.config = std::move(config);
    if (auto state_dir = m.path("state_dir")) cli.state_dir = std::move(state_dir);
  }
  // chain[1] is the top-level command, and its own reader goes deeper; a chain of only the root
  // leaves command unset.
  if (chain.size() > 1) TROVANE_TRY_ASSIGN(cli.command, read_command(tree, *chain[1]));
  return cli;
}

// The parser's own wording names arguments by bare names ("CIDRS", "full") and counts in its
// own terms; operators get one sentence that shows the argument as help and usage show it.
std::string parser_error_message(const CommandTree& tree, const CLI::App& command, const std::string& what) {
  const auto shown = [&](const std::string& name) {
    const ArgSpec* spec = tree.arg_named(command, name);
    return spec != nullptr ? spec->display() : name;
  };
  // The patterns are static, so each regex is compiled once per process.
  static const std::regex kRequired(R"(^(\S+) is required$)");
  static const std::regex kAtMost(R"(^(\S+): At Most \d+ required but received \d+$)");
  static const std::regex kNoValue(R"(^(\S+): \d+ required \S+ missing$)");
  static const std::regex kAtLeast(R"(^(\S+): At least (\d+) required but received (\d+)$)");
  static const std::regex kFlagValue(R"(^(\S+) was given a disallowed flag override$)");
  static const std::regex kUnexpected(R"(^The following arguments? (?:was|were) not expected: (.*)$)");
  std::smatch m;
  if (std::regex_match(what, m, kRequired)) {
    return fmt::format("the following required argument was not provided: {}", shown(m[1]));
  }
  if (std::regex_match(what, m, kAtMost)) {
    return fmt::format("the argument '{}' cannot be used more than once", shown(m[1]));
  }
  if (std::regex_match(what, m, kNoValue)) {
    return fmt::format("a value is required for '{}' but none was supplied", shown(m[1]));
  }
  if (std::regex_match(what, m, kAtLeast)) {
    // The verb follows the received count, e.g. "needs at least 2 values but 1 was given".
    const std::string received = m[3];
    return fmt::format("'{}...' needs at least {} values but {} {} given", shown(m[1]), m[2].str(), received,
                       received == "1" ? "was" : "were");
  }
  if (std::regex_match(what, m, kFlagValue)) {
    return fmt::format("the flag '{}' takes no value", shown(m[1]));
  }
  // Unexpected arguments are quoted as the parser listed them, with no display lookup; text
  // matching no pattern passes through unchanged.
  if (std::regex_match(what, m, kUnexpected)) return fmt::format("unexpected argument '{}'", m[1].str());
  return what;
}

ParseOutcome printed(int status, std::string out, std::string err = {}) {
  ParseOutcome outcome;
  outcome.exit_status = status;
  outcome.out = std::move(out);
  outcome.err = std::move(err);
  return outcome;
}

ParseOutcome usage_error(const CommandTree& tree, const std::string& message, const CLI::App& command) {
  // Usage errors go to the error stream only, with the usage exit status and the tree's text for
  // that command.
  return printed(commons::kExitUsageError, {}, tree.error_text(message, command));
}

// "--geoip-path=" gives the option an empty value. Left to the parser, the empty inline value
// would count as no value and the option would take the next argument instead.
std::vector<std::string> with_empty_values_split(const CommandTree& tree, const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size() + 1);
  bool options_ended = false;
  for (const std::string& arg : args) {
    // Everything from "--" on is passed through, so a positional "--x=" after it stays whole.
    if (arg == "--") options_ended = true;
    // Only "--name=" with its first '=' as the last character, a name of at least one character
    // and a value option behind it is split. For example "--geoip-path=" becomes "--geoip-path"
    // followed by an empty argument.
    if (!options_ended && arg.size() > 3 && arg.starts_with("--") && arg.find('=') == arg.size() - 1 &&
        tree.is_value_option(std::string_view(arg).substr(2, arg.size() - 3))) {
      out.push_back(arg.substr(0, arg.size() - 1));
      out.emplace_back();
      continue;
    }
    out.push_back(arg);
  }
  return out;
}

}  // namespace

ParseOutcome parse_command_line(const std::vector<std::string>& args) {
  auto tree = build_cli_command();
  CLI::App& root = tree->root();
  const std::vector<std::string> split = with_empty_values_split(*tree, args);
  try {
    // CLI11's vector overload of parse expects the arguments in reverse order.
    root.parse(std::vector<std::string>(split.rbegin(), split.rend()));
  } catch (const CLI::CallForHelp&) {
    // Help is rendered for the deepest command reached before the exception; CallForAllHelp asks
    // for the full form.
    return printed(commons::kExitSuccess, tree->help_text(*chosen_chain(root).back(), false));
  } catch (const CLI::CallForAllHelp&) {
    return printed(commons::kExitSuccess, tree->help_text(*chosen_chain(root).back(), true));
  } catch (const CLI::CallForVersion&) {
    return printed(commons::kExitSuccess, fmt::format("{} {}\n", kProgramName, kVersionText));
  } catch (const CLI::ParseError& e) {
    // Parse errors are reworded and reported against the deepest command chosen so far.
    const CLI::App& command = *chosen_chain(root).back();
    return usage_error(*tree, parser_error_message(*tree, command, e.what()), command);
  }

  const std::vector<const CLI::App*> chain = chosen_chain(root);
  const CLI::App& leaf = *chain.back();

  // A help command names its target by the words after it, resolved one level at a time from the
  // help command's parent. Each word must name a subcommand of the level before it, and the
  // target's full help is printed.
  if (tree->command_spec(leaf).help_command) {
    const CLI::App* target = leaf.get_parent();
    const Matches m(*tree, leaf);
    auto names = m.list("command");
    if (!names) return usage_error(*tree, names.error().message, leaf);
    for (const std::string& name : names->value_or(std::vector<std::string>{})) {
      const CLI::App* next = find_subcommand(*target, name);
      // An unknown word is a usage error against the help command itself.
      if (next == nullptr) return usage_error(*tree, fmt::format("unrecognized subcommand '{}'", name), leaf);
      target = next;
    }
    return printed(commons::kExitSuccess, tree->help_text(*target, true));
  }

  if (tree->command_spec(leaf).group) {
    // A group given nothing at all shows what it offers; given options but no subcommand, it is
    // an ordinary usage error.
    if (!received_arguments(leaf)) {
      // Bare-group help goes to the error stream with the usage-error status, unlike requested
      // help, which succeeds.
      return printed(commons::kExitUsageError, {}, tree->help_text(leaf, false));
    }
    return usage_error(*tree, missing_subcommand_error(leaf).message, leaf);
  }

  auto cli = read_cli(*tree, chain);
  if (!cli) {
    // Reported against a freshly built tree: the usage text must not depend on this parse.
    auto fresh = build_cli_command();
    const CLI::App* command = &fresh->root();
    // The fresh tree is walked down by the chosen names until the level that raised the error, so
    // the usage text comes from that command; a name not found keeps the current level.
    for (std::size_t i = 1; i < chain.size() && chain[i - 1] != cli.error().command; ++i) {
      if (const CLI::App* next = find_subcommand(*command, chain[i]->get_name())) command = next;
    }
    return usage_error(*fresh, cli.error().message, *command);
  }
  // On success the outcome holds only the Cli; the exit status and texts keep their defaults.
  ParseOutcome outcome;
  outcome.cli = std::move(*cli);
  return outcome;
}

}  // namespace trovane::cli
