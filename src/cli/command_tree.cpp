/*
 * Builds the command-line definition on top of CLI11 and reads parse results back from it.
 * CommandTree owns the root CLI::App and keeps two side tables, filled by add_command and add_arg,
 * that map each App to a CommandSpec and each Option to an ArgSpec. Help, usage and error texts
 * are rendered from those tables rather than by the parser's own formatter. After parsing, Matches
 * finds an option of its command by id through the tree, checks the requested kind against the
 * ArgSpec, and returns the last given value or the spec's default, checking UTF-8 for text.
 */
#include "cli/command_tree.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "commons/exit_status.hpp"
#include "commons/storage/path_text.hpp"
#include "commons/utf8.hpp"

namespace trovane::cli {
namespace {

constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

// Used only for the mismatch message of Matches::checked; the trailing return covers a value
// outside the four enumerators.
std::string kind_name(ArgKind kind) {
  switch (kind) {
    case ArgKind::Text: return "text";
    case ArgKind::Path: return "path";
    case ArgKind::Flag: return "flag";
    case ArgKind::List: return "list";
  }
  return "unknown";
}

// The message does not say which argument was bad; the command is attached so the error prints
// that command's usage.
ReaderError invalid_utf8_error(const CLI::App& command) {
  return ReaderError{"invalid UTF-8 was detected in one or more arguments", &command};
}

struct Row {
  std::string left;
  std::string help;
};

// Pads each left cell to `column`, or one space if it already reaches it. From help_text, column
// is at least the widest left cell plus 4, so "  --config <CONFIG>" (19 chars) with column 25 gets
// 6 spaces.
void append_rows(std::string& out, const std::vector<Row>& rows, std::size_t column) {
  for (const auto& row : rows) {
    std::string line = "  " + row.left;
    if (!row.help.empty()) {
      line.append(column > line.size() ? column - line.size() : 1, ' ');
      // Continuation lines of a long help line up under the first.
      std::size_t start = 0;
      bool first = true;
      // Using <= lets the text after the last newline be handled too; find returns npos there,
      // which min clamps to size, and the loop ends once start passes size. For "a\n\nb" the empty
      // middle piece adds a bare "\n", so blank lines carry no padding.
      while (start <= row.help.size()) {
        const std::size_t end = std::min(row.help.find('\n', start), row.help.size());
        std::string_view piece(row.help.data() + start, end - start);
        if (!first) line += piece.empty() ? "\n" : "\n" + std::string(column, ' ');
        line += piece;
        first = false;
        start = end + 1;
      }
    }
    out += line;
    out += '\n';
  }
}

}  // namespace

// The id stays as given for the readers; only the long name is rewritten, so "state_dir" is
// matched on the command line as "--state-dir".
ArgSpec option_arg(std::string id, std::string help, ArgKind kind) {
  ArgSpec spec;
  spec.long_name = id;
  std::replace(spec.long_name.begin(), spec.long_name.end(), '_', '-');
  spec.id = std::move(id);
  spec.kind = kind;
  spec.help = std::move(help);
  return spec;
}

ArgSpec flag_arg(std::string id, std::string help) { return option_arg(std::move(id), std::move(help), ArgKind::Flag); }

// Leaves long_name empty and short_name 0, which is exactly what positional() tests; kind stays
// Text and min_values 1.
ArgSpec positional_arg(std::string id, bool required, std::string help) {
  ArgSpec spec;
  spec.id = std::move(id);
  spec.required = required;
  spec.help = std::move(help);
  return spec;
}

ArgSpec positional_list_arg(std::string id, std::size_t min_values, std::string help) {
  // A list with minimum 0 is optional, so `help` with no words after it is accepted.
  ArgSpec spec = positional_arg(std::move(id), min_values > 0, std::move(help));
  spec.kind = ArgKind::List;
  spec.min_values = min_values;
  return spec;
}

// The default is not handed to the parser; Matches::raw returns it when the argument was not
// given.
ArgSpec with_default(ArgSpec spec, std::string value) {
  spec.default_value = std::move(value);
  return spec;
}

ArgSpec required_arg(ArgSpec spec) {
  spec.required = true;
  return spec;
}

// Upper-cases the id, e.g. "admin_port" becomes "ADMIN_PORT"; add_arg names positionals with this,
// so arg_named must compare against it.
std::string ArgSpec::value_name() const {
  std::string name = id;
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

std::string ArgSpec::display() const {
  if (positional()) return "<" + value_name() + ">";
  std::string out = "--" + long_name;
  if (kind != ArgKind::Flag) out += " <" + value_name() + ">";
  return out;
}

// The root is registered in commands_ with an empty spec so command_spec works for it like any
// added command.
CommandTree::CommandTree() : root_(std::make_unique<CLI::App>()) {
  root_->name("trovane");
  // Subcommands copy these when they are created. -h shows the short help, --help the long one.
  root_->set_help_flag("-h", "Print help");
  root_->set_help_all_flag("--help", "Print help");
  root_->require_subcommand(0, 1);
  commands_[root_.get()] = {};
  add_global_args(*root_);
}

CommandTree::~CommandTree() = default;

// Called for the root and for every added command, so each App holds its own copies of these
// options, each registered in args_ and marked global for help_text to list last.
void CommandTree::add_global_args(CLI::App& command) {
  ArgSpec config = option_arg("config", "Path to the configuration file");
  config.short_name = 'c';
  config.global = true;
  add_arg(command, std::move(config));
  ArgSpec state_dir = option_arg(
      "state_dir", "Trovane managed-state directory (absolute or relative to the current working directory)",
      ArgKind::Path);
  state_dir.global = true;
  add_arg(command, std::move(state_dir));
}

CLI::App& CommandTree::add_command(CLI::App& parent, const std::string& name, std::string about,
                                   std::string long_about) {
  CLI::App* command = parent.add_subcommand(name, about);
  // At most one subcommand per level, so that a word after a chosen subcommand is never taken
  // for a sibling of it.
  command->require_subcommand(0, 1);
  CommandSpec spec;
  spec.about = std::move(about);
  spec.long_about = std::move(long_about);
  commands_[command] = std::move(spec);
  add_global_args(*command);
  return *command;
}

// at() throws for an App not created through this tree. The help subcommand is appended after the
// ones already present, which keeps it last in the Commands list.
void CommandTree::make_group(CLI::App& command) {
  commands_.at(&command).group = true;
  add_help_command(command);
}

void CommandTree::add_help_command(CLI::App& command) {
  CLI::App& help = add_command(command, "help", std::string(kHelpAbout));
  commands_.at(&help).help_command = true;
  add_arg(help, positional_list_arg("command", 0, "Print help for the subcommand(s)"));
}

// Positional lists take from min_values up to the parser's maximum count; other positionals take
// exactly one value.
CLI::Option& CommandTree::add_arg(CLI::App& command, ArgSpec spec) {
  CLI::Option* option = nullptr;
  if (spec.positional()) {
    option = command.add_option(spec.value_name());
    if (spec.kind == ArgKind::List) {
      option->expected(static_cast<int>(spec.min_values), CLI::detail::expected_max_vector_size);
      option->allow_extra_args(true);
    } else {
      option->expected(1);
    }
    if (spec.required) option->required();
  } else {
    std::string names;
    if (spec.short_name != 0) names = std::string("-") + spec.short_name + ",";
    names += "--" + spec.long_name;
    if (spec.kind == ArgKind::Flag) {
      option = command.add_flag(names);
      // Flags reject a value attached to them and, with Throw, refuse to be given twice.
      option->disable_flag_override();
      option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    } else {
      option = command.add_option(names);
      // A value option takes one value per occurrence; lists gather every occurrence, so with
      // split_commas "--x a,b --x c" yields a, b, c, while single options error on repetition.
      option->expected(1);
      option->allow_extra_args(false);
      if (spec.kind == ArgKind::List) {
        option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        if (spec.split_commas) option->delimiter(',');
      } else {
        option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
      }
      if (spec.required) option->required();
    }
  }
  option->type_name(spec.value_name());
  option->description(spec.help);
  // The spec is keyed by the Option's address, which every later lookup (arg_spec, find_arg, help
  // and usage) goes through.
  args_[option] = std::move(spec);
  return *option;
}

void CommandTree::set_about(CLI::App& command, std::string about) {
  // Both copies are updated: the parser's description and the spec's about, which help_text reads
  // for a parent's command list.
  command.description(about);
  commands_.at(&command).about = std::move(about);
}

const CommandSpec& CommandTree::command_spec(const CLI::App& command) const {
  auto it = commands_.find(&command);
  if (it == commands_.end()) commons::invariant_failure("command without definition: " + command.get_name());
  return it->second;
}

const ArgSpec& CommandTree::arg_spec(const CLI::Option& option) const {
  auto it = args_.find(&option);
  if (it == args_.end()) commons::invariant_failure("argument without definition: " + option.get_name());
  return it->second;
}

// Scans only this command's options, so a parent's argument is not found through a child's Matches
// unless the child has its own copy, as the global ones do.
const CLI::Option& CommandTree::find_arg(const CLI::App& command, std::string_view id) const {
  for (const CLI::Option* option : command.get_options()) {
    auto it = args_.find(option);
    if (it != args_.end() && it->second.id == id) return *option;
  }
  commons::invariant_failure(fmt::format(
      "Mismatch between definition and access of `{}`. Unknown argument or group id. Make sure you are using the "
      "argument id and not the short or long flags",
      id));
}

const ArgSpec* CommandTree::arg_named(const CLI::App& command, std::string_view name) const {
  for (const CLI::Option* option : command.get_options()) {
    auto it = args_.find(option);
    if (it == args_.end()) continue;
    const ArgSpec& spec = it->second;
    // The parser names a positional by its upper-cased value name and an option by its long name,
    // with or without the leading dashes.
    const bool named = spec.positional() ? name == spec.value_name()
                                         : name == spec.long_name || name == "--" + spec.long_name;
    if (named) return &spec;
  }
  return nullptr;
}

bool CommandTree::is_value_option(std::string_view long_name) const {
  // Searches the arguments of every command in the tree, not one command.
  for (const auto& [option, spec] : args_) {
    if (!spec.positional() && spec.kind != ArgKind::Flag && spec.long_name == long_name) return true;
  }
  return false;
}

const std::string& CommandTree::command_name(const CLI::App& command) { return command.get_name(); }

std::string CommandTree::command_path(const CLI::App& command) const {
  std::vector<std::string> names;
  // Walks parent links up to the root, then joins the names in reverse, giving "trovane ip calc".
  for (const CLI::App* c = &command; c != nullptr; c = c->get_parent()) names.push_back(c->get_name());
  std::string out;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!out.empty()) out += ' ';
    out += *it;
  }
  return out;
}

std::string CommandTree::usage_text(const CLI::App& command) const {
  std::string out = command_path(command);
  bool has_optional = false;
  std::string required_options;
  std::string positionals;
  for (const CLI::Option* option : command.get_options()) {
    auto it = args_.find(option);
    // Options without a spec are the parser's own help flags; they still make the usage show
    // [OPTIONS].
    if (it == args_.end()) {
      has_optional = true;  // -h, --help
      continue;
    }
    const ArgSpec& spec = it->second;
    if (spec.positional()) {
      // Angle brackets only when required with at least one value, so the help command's list
      // reads "[COMMAND]...".
      const bool mandatory = spec.required && spec.min_values > 0;
      positionals += mandatory ? " <" + spec.value_name() + ">" : " [" + spec.value_name() + "]";
      if (spec.kind == ArgKind::List) positionals += "...";
    } else if (spec.required) {
      required_options += " " + spec.display();
    } else {
      has_optional = true;
    }
  }
  if (has_optional) out += " [OPTIONS]";
  out += required_options;
  out += positionals;
  if (!command.get_subcommands([](const CLI::App*) { return true; }).empty()) {
    // A group must be given a subcommand, hence <COMMAND>; otherwise it is optional.
    out += command_spec(command).group ? " <COMMAND>" : " [COMMAND]";
  }
  return out;
}

std::string CommandTree::help_text(const CLI::App& command, bool long_help) const {
  const CommandSpec& spec = command_spec(command);
  // Also set by any argument with a long help; this decides whether the -h row points to --help.
  bool has_long_text = !spec.long_about.empty();
  std::vector<Row> commands;
  std::vector<Row> arguments;
  std::vector<Row> options;
  std::vector<Row> globals;

  for (const CLI::App* sub : command.get_subcommands([](const CLI::App*) { return true; })) {
    commands.push_back({sub->get_name(), command_spec(*sub).about});
  }
  for (const CLI::Option* option : command.get_options()) {
    auto it = args_.find(option);
    if (it == args_.end()) continue;
    const ArgSpec& arg = it->second;
    has_long_text = has_long_text || !arg.long_help.empty();
    std::string help = long_help && !arg.long_help.empty() ? arg.long_help : arg.help;
    // Defaults and possible values are appended in brackets, e.g. "Port" with default 8080 becomes
    // "Port [default: 8080]".
    if (arg.default_value) help += (help.empty() ? "" : " ") + fmt::format("[default: {}]", *arg.default_value);
    if (!arg.possible_values.empty()) {
      help += (help.empty() ? "" : " ") + fmt::format("[possible values: {}]", fmt::join(arg.possible_values, ", "));
    }
    if (arg.positional()) {
      std::string left = (arg.required && arg.min_values > 0 ? "<" : "[") + arg.value_name() +
                         (arg.required && arg.min_values > 0 ? ">" : "]");
      if (arg.kind == ArgKind::List) left += "...";
      arguments.push_back({left, help});
      continue;
    }
    // Options without a short name get four spaces so their long names line up under "-c,
    // --config".
    std::string left = arg.short_name != 0 ? fmt::format("-{}, ", arg.short_name) : "    ";
    left += arg.display();
    (arg.global ? globals : options).push_back({left, help});
  }
  options.insert(options.end(), globals.begin(), globals.end());
  // The help and version rows are written by hand because those flags have no ArgSpec; version
  // appears only for the root.
  options.push_back({"-h, --help", has_long_text && !long_help ? "Print help (see more with '--help')" : "Print help"});
  if (&command == root_.get()) options.push_back({"-V, --version", "Print version"});

  std::size_t column = 0;
  // One column for all three sections, so every help text in the output starts at the same offset.
  for (const auto* rows : {&commands, &arguments, &options}) {
    for (const auto& row : *rows) column = std::max(column, row.left.size() + 4);
  }

  std::string out = long_help && !spec.long_about.empty() ? spec.long_about : spec.about;
  if (!out.empty()) out += "\n\n";
  out += "Usage: " + usage_text(command) + "\n";
  if (!commands.empty()) {
    out += "\nCommands:\n";
    append_rows(out, commands, column);
  }
  if (!arguments.empty()) {
    out += "\nArguments:\n";
    append_rows(out, arguments, column);
  }
  out += "\nOptions:\n";
  append_rows(out, options, column);
  return out;
}

std::string CommandTree::error_text(const std::string& message, const CLI::App& command) const {
  return fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message,
                     usage_text(command));
}

// With at most one subcommand allowed per level, the first chosen is the only one.
const CLI::App* Matches::subcommand() const {
  auto chosen = command_.get_subcommands();
  return chosen.empty() ? nullptr : chosen.front();
}

const CLI::Option& Matches::checked(std::string_view id, ArgKind kind) const {
  const CLI::Option& option = tree_.find_arg(command_, id);
  const ArgSpec& spec = tree_.arg_spec(option);
  // Texts and paths are both single values; asking one for the other is not a mismatch.
  const auto single = [](ArgKind k) { return k == ArgKind::Text || k == ArgKind::Path; };
  if (spec.kind != kind && !(single(spec.kind) && single(kind))) {
    commons::invariant_failure(fmt::format("Mismatch between definition and access of `{}`. Could not downcast to {}, "
                                           "need to downcast to {}",
                                           id, kind_name(kind), kind_name(spec.kind)));
  }
  return option;
}

std::optional<std::string> Matches::raw(std::string_view id) const {
  const CLI::Option& option = tree_.find_arg(command_, id);
  // With several results the last one wins; with none, the spec's default (possibly absent) is
  // returned.
  if (option.count() > 0 && !option.results().empty()) return option.results().back();
  return tree_.arg_spec(option).default_value;
}

std::expected<std::optional<std::string>, ReaderError> Matches::text(std::string_view id) const {
  checked(id, ArgKind::Text);
  auto value = raw(id);
  // The check applies to defaults as well as to given values.
  if (value && !commons::is_valid_utf8(*value)) return std::unexpected(invalid_utf8_error(command_));
  return value;
}

// Unlike text, the value is turned into a path without any UTF-8 check.
std::optional<std::filesystem::path> Matches::path(std::string_view id) const {
  checked(id, ArgKind::Path);
  auto value = raw(id);
  if (!value) return std::nullopt;
  return std::filesystem::path(*value);
}

bool Matches::flag(std::string_view id) const { return checked(id, ArgKind::Flag).count() > 0; }

std::expected<std::optional<std::vector<std::string>>, ReaderError> Matches::list(std::string_view id) const {
  const CLI::Option& option = checked(id, ArgKind::List);
  // A list not given is absent, not an error, and defaults are not consulted; one invalid value
  // rejects the whole list.
  if (option.count() == 0) return std::optional<std::vector<std::string>>();
  std::vector<std::string> values = option.results();
  for (const auto& v : values) {
    if (!commons::is_valid_utf8(v)) return std::unexpected(invalid_utf8_error(command_));
  }
  return std::optional<std::vector<std::string>>(std::move(values));
}

std::expected<std::string, ReaderError> Matches::required_text(std::string_view id) const {
  auto value = text(id);
  // An encoding error is passed on as is; only a missing value becomes the "not provided" error.
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::unexpected(missing(id));
  return std::move(**value);
}

std::expected<std::filesystem::path, ReaderError> Matches::required_path(std::string_view id) const {
  auto value = path(id);
  if (!value) return std::unexpected(missing(id));
  return std::move(*value);
}

ReaderError Matches::invalid_value(std::string_view id, const std::string& value, const std::string& reason) const {
  const ArgSpec& spec = tree_.arg_spec(tree_.find_arg(command_, id));
  // Names the argument as display() does, e.g. "invalid value 'x' for '--admin-port <ADMIN_PORT>':
  // ...".
  return {fmt::format("invalid value '{}' for '{}': {}", value, spec.display(), reason), &command_};
}

ReaderError Matches::missing(std::string_view id) const {
  // Names the argument by its id, not by its flag or value name.
  return {fmt::format("the following required argument was not provided: {}", id), &command_};
}

ReaderError missing_subcommand_error(const CLI::App& command) {
  return {"a subcommand is required but one was not provided", &command};
}

ReaderError unrecognized_subcommand_error(const CLI::App& command, const std::string& name) {
  return {fmt::format("the subcommand '{}' wasn't recognized", name), &command};
}

}  // namespace trovane::cli
