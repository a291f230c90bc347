#pragma once

// The command-line definition as the parser sees it. Only the few files that build and read the
// tree include this header, and command bodies take the plain records of cli/commands.hpp instead.
// The parser's own header is the heaviest in the tree (it holds the whole parser), so only the
// files that call the parser directly include it; the others see its types declared here.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace trovane::cli {

enum class ArgKind { Text, Path, Flag, List };

// One argument of a command: what the parser is told, plus what help output and the readers need.
struct ArgSpec {
  std::string id;           // snake_case key the readers fetch it by
  std::string long_name;    // kebab-case, without dashes; empty for a positional
  char short_name = 0;      // only `-c` exists
  ArgKind kind = ArgKind::Text;
  bool required = false;
  std::optional<std::string> default_value;  // passes through the same value check as a given value
  std::size_t min_values = 1;                // positional lists
  bool split_commas = false;                 // list options: each occurrence split at ','
  std::string help;
  std::string long_help;                     // shown by --help instead of `help` when set
  std::vector<std::string> possible_values;  // shown in help
  bool global = false;

  bool positional() const { return long_name.empty() && short_name == 0; }
  std::string value_name() const;
  // "--admin-port <ADMIN_PORT>", "<ADDRESS>": how messages name the argument.
  std::string display() const;
};

// Builders for the argument table. A long option's name is its id with '_' written as '-'.
ArgSpec option_arg(std::string id, std::string help, ArgKind kind = ArgKind::Text);
ArgSpec flag_arg(std::string id, std::string help);
ArgSpec positional_arg(std::string id, bool required, std::string help);
ArgSpec positional_list_arg(std::string id, std::size_t min_values, std::string help);
ArgSpec with_default(ArgSpec spec, std::string value);
ArgSpec required_arg(ArgSpec spec);

struct CommandSpec {
  std::string about;
  std::string long_about;
  bool group = false;         // needs a subcommand; shows its help when given nothing
  bool help_command = false;  // the `help` subcommand of a command with subcommands
};

// An error found while reading the parse result into records. It is reported like a parse
// error, with the usage of the command it concerns, and ends the process with status 2.
struct ReaderError {
  std::string message;
  const CLI::App* command = nullptr;
};

class CommandTree {
 public:
  CommandTree();
  ~CommandTree();
  CommandTree(const CommandTree&) = delete;
  CommandTree& operator=(const CommandTree&) = delete;

  CLI::App& root() { return *root_; }
  const CLI::App& root() const { return *root_; }

  // A new subcommand; it accepts the global options like every command.
  CLI::App& add_command(CLI::App& parent, const std::string& name, std::string about, std::string long_about = {});
  // Marks a command as a group: a subcommand is required, and the command given alone shows its
  // help. Call after its subcommands have been added.
  void make_group(CLI::App& command);
  // The `help` subcommand, added last to every command that has subcommands.
  void add_help_command(CLI::App& command);
  CLI::Option& add_arg(CLI::App& command, ArgSpec spec);
  void set_about(CLI::App& command, std::string about);

  const CommandSpec& command_spec(const CLI::App& command) const;
  const ArgSpec& arg_spec(const CLI::Option& option) const;
  // The option of `command` with the given id; a missing id is a definition fault.
  const CLI::Option& find_arg(const CLI::App& command, std::string_view id) const;
  // The argument of `command` that the parser's messages call `name` ("--admin-port", "full",
  // "CIDRS"); none for the parser's own -h and --help.
  const ArgSpec* arg_named(const CLI::App& command, std::string_view name) const;
  // Whether some command has an option of this long name (without dashes) that takes a value.
  bool is_value_option(std::string_view long_name) const;

  std::string help_text(const CLI::App& command, bool long_help) const;
  std::string usage_text(const CLI::App& command) const;
  // "error: ...", the usage of `command` and the hint, as printed for every argument error.
  std::string error_text(const std::string& message, const CLI::App& command) const;
  // "trovane ip calc"
  std::string command_path(const CLI::App& command) const;
  // "calc"
  static const std::string& command_name(const CLI::App& command);

 private:
  void add_global_args(CLI::App& command);

  std::unique_ptr<CLI::App> root_;
  std::map<const CLI::App*, CommandSpec> commands_;
  std::map<const CLI::Option*, ArgSpec> args_;
};

// Typed access to one command's parse result. A value asked for with another kind than its
// definition, or under an unknown id, is a definition fault and ends the process.
class Matches {
 public:
  Matches(const CommandTree& tree, const CLI::App& command) : tree_(tree), command_(command) {}

  const CLI::App& command() const { return command_; }
  // The chosen subcommand, if any.
  const CLI::App* subcommand() const;

  // Absent when not given and without default.
  std::expected<std::optional<std::string>, ReaderError> text(std::string_view id) const;
  std::optional<std::filesystem::path> path(std::string_view id) const;
  bool flag(std::string_view id) const;
  // Absent when the option was not given (or the positional received nothing).
  std::expected<std::optional<std::vector<std::string>>, ReaderError> list(std::string_view id) const;

  // A required value: a reader that finds none disagrees with the definition.
  std::expected<std::string, ReaderError> required_text(std::string_view id) const;
  std::expected<std::filesystem::path, ReaderError> required_path(std::string_view id) const;

  // The raw value or default of a text-like argument, for value checks of the caller.
  std::optional<std::string> raw(std::string_view id) const;
  ReaderError invalid_value(std::string_view id, const std::string& value, const std::string& reason) const;
  ReaderError missing(std::string_view id) const;

 private:
  const CLI::Option& checked(std::string_view id, ArgKind kind) const;

  const CommandTree& tree_;
  const CLI::App& command_;
};

// Reader error texts, fixed by the readers' contract.
ReaderError missing_subcommand_error(const CLI::App& command);
ReaderError unrecognized_subcommand_error(const CLI::App& command, const std::string& name);

std::unique_ptr<CommandTree> build_cli_command();

}  // namespace trovane::cli
