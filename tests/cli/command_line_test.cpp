/*
 * Tests parse_command_line, which turns an argument vector into a ParseOutcome. The outcome holds
 * either a parsed Cli or text for stdout or stderr, plus an exit status. parse_ok expects success
 * with status 0, and command_as pulls one alternative out of the Cli's command variant, failing
 * the test on a mismatch. The cases cover global options at any depth, the fields of each leaf
 * command, status 2 errors with usage, and status 0 help and version output. They also check every
 * help text an operator sees. A death test shows that a reader at odds with the command definition
 * exits with code 101.
 */
#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include "cli/command_line.hpp"
#include "cli/command_tree.hpp"

namespace trovane::cli {
namespace {

// Takes the vector by value so brace lists at the call sites can be passed straight in.
ParseOutcome parse(std::vector<std::string> args) { return parse_command_line(args); }

// Records failures but carries on: on a parse error it returns a default Cli, so the caller's
// later checks still run and fail visibly.
Cli parse_ok(std::vector<std::string> args) {
  ParseOutcome outcome = parse(args);
  EXPECT_TRUE(outcome.cli.has_value()) << outcome.err;
  EXPECT_EQ(outcome.exit_status, 0);
  return outcome.cli.value_or(Cli{});
}

// On a mismatch it returns a default T after ADD_FAILURE, so callers compare fields against
// defaults instead of having std::get throw.
template <typename T>
T command_as(const Cli& cli) {
  if (!cli.command || !std::holds_alternative<T>(*cli.command)) {
    ADD_FAILURE() << "unexpected command";
    return T{};
  }
  return std::get<T>(*cli.command);
}

// No arguments at all is not an error but a Cli with no command, config or state dir; global
// options alone still leave the command empty.
TEST(CommandLine, NoCommandParsesWithoutOne) {
  Cli cli = parse_ok({});
  EXPECT_FALSE(cli.command.has_value());
  EXPECT_FALSE(cli.config.has_value());
  EXPECT_FALSE(cli.state_dir.has_value());

  cli = parse_ok({"--state-dir", "/tmp/x"});
  EXPECT_FALSE(cli.command.has_value());
  EXPECT_EQ(cli.state_dir, std::filesystem::path("/tmp/x"));
}

// Global options land in the same fields whether given before the command, after its positional
// argument, or several levels down, in both the space and '=' forms.
TEST(CommandLine, GlobalOptionsAreAcceptedAtAnyDepth) {
  Cli before = parse_ok({"-c", "a.toml", "ip", "calc", "1.2.3.4"});
  Cli after = parse_ok({"ip", "calc", "1.2.3.4", "-c", "a.toml"});
  EXPECT_EQ(before.config, std::optional<std::string>("a.toml"));
  EXPECT_EQ(after.config, std::optional<std::string>("a.toml"));

  Cli deep = parse_ok({"system", "daemon", "stop", "--state-dir", "/s", "--config=c.toml"});
  EXPECT_EQ(deep.state_dir, std::filesystem::path("/s"));
  EXPECT_EQ(deep.config, std::optional<std::string>("c.toml"));
}

TEST(CommandLine, ReadsLeafRecords) {
  // --full is a plain flag: present it sets the field, absent it leaves it false.
  EXPECT_TRUE(command_as<TestCommand>(parse_ok({"test", "--full"})).full);
  EXPECT_FALSE(command_as<TestCommand>(parse_ok({"test"})).full);
  command_as<StartCommand>(parse_ok({"start"}));
  command_as<ReloadCommand>(parse_ok({"reload"}));
  command_as<VersionCommand>(parse_ok({"version"}));

  // migrate reads its input and output from named options, and --force defaults to off.
  const auto migrate = command_as<ConfigCommand>(parse_ok({"config", "migrate", "--input", "a", "--output", "b"}));
  EXPECT_EQ(migrate.migrate.input, "a");
  EXPECT_EQ(migrate.migrate.output, "b");
  EXPECT_FALSE(migrate.migrate.force);

  // Without options, generate leaves the output file unset and both flags false.
  const auto generate = command_as<AdminCommand>(parse_ok({"admin", "token", "generate"})).token.generate;
  EXPECT_FALSE(generate.output_file.has_value());
  EXPECT_FALSE(generate.force);
  EXPECT_FALSE(generate.show_token);
  const auto generate2 =
      command_as<AdminCommand>(parse_ok({"admin", "token", "generate", "--output-file", "t", "--force", "--show-token"}))
          .token.generate;
  EXPECT_EQ(generate2.output_file, std::filesystem::path("t"));
  EXPECT_TRUE(generate2.force && generate2.show_token);
}

TEST(CommandLine, ReadsSystemRecordsWithDefaultInstanceName) {
  struct Case {
    std::vector<std::string> args;
    // variant is the index of the daemon alternative, expected in the order install, restart,
    // stop, enable, disable.
    std::size_t variant;
    std::string name;
  };
  const Case cases[] = {
      {{"system", "daemon", "install"}, 0, "trovane"},
      {{"system", "daemon", "restart", "--name", "edge"}, 1, "edge"},
      {{"system", "daemon", "stop"}, 2, "trovane"},
      {{"system", "daemon", "enable"}, 3, "trovane"},
      {{"system", "daemon", "disable", "--name", "x"}, 4, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const auto system = command_as<SystemCommand>(parse_ok(c.args));
    const auto daemon = std::get<DaemonCommand>(system.command);
    ASSERT_EQ(daemon.command.index(), c.variant);
    // Some alternatives keep the name inside a selection member and others hold it directly; the
    // requires-expression picks the right access for each alternative at compile time.
    std::string name = std::visit(
        [](const auto d) {
          if constexpr (requires { d.selection; }) {
            return d.selection.name;
          } else {
            return d.name;
          }
        },
        daemon.command);
    EXPECT_EQ(name, c.name);
  }
  // install's --force and --print are separate flags and can both be set.
  const auto install = command_as<SystemCommand>(parse_ok({"system", "daemon", "install", "--force", "--print"}));
  const auto i = std::get<DaemonInstallCommand>(std::get<DaemonCommand>(install.command).command);
  EXPECT_TRUE(i.force && i.print);

  // --json lives in an output member of network apply and restore, and stays false when omitted.
  const auto apply = command_as<SystemCommand>(parse_ok({"system", "network", "apply", "--json"}));
  EXPECT_TRUE(std::get<NetworkApply>(std::get<NetworkCommand>(apply.command).command).output.json);
  const auto restore = command_as<SystemCommand>(parse_ok({"system", "network", "restore"}));
  EXPECT_FALSE(std::get<NetworkRestore>(std::get<NetworkCommand>(restore.command).command).output.json);
}

TEST(CommandLine, ReadsIpRecordsInOrder) {
  // calc reads its address positionally and --geoip-path as an optional string.
  const auto calc = command_as<IpCommand>(parse_ok({"ip", "calc", "8.8.8.8", "--geoip-path", "g.dat"}));
  EXPECT_EQ(std::get<IpCalcArgs>(calc.command).address, "8.8.8.8");
  EXPECT_EQ(std::get<IpCalcArgs>(calc.command).geoip_path, std::optional<std::string>("g.dat"));

  // contains takes the first positional as the IP and every later one as a CIDR, keeping their
  // order.
  const auto contains = command_as<IpCommand>(parse_ok({"ip", "contains", "10.0.0.1", "a", "b", "c"}));
  EXPECT_EQ(std::get<IpContainsArgs>(contains.command).ip, "10.0.0.1");
  EXPECT_EQ(std::get<IpContainsArgs>(contains.command).cidrs, (std::vector<std::string>{"a", "b", "c"}));

  // An empty inline value is a value: the option does not take the next argument.
  const auto empty_path = command_as<IpCommand>(parse_ok({"ip", "calc", "--geoip-path=", "8.8.8.8"}));
  EXPECT_EQ(std::get<IpCalcArgs>(empty_path.command).address, "8.8.8.8");
  EXPECT_EQ(std::get<IpCalcArgs>(empty_path.command).geoip_path, std::optional<std::string>(""));
  // After '--' every token is positional, even one shaped like an option with an empty value.
  const auto after_terminator = command_as<IpCommand>(parse_ok({"ip", "merge", "--", "--geoip-path=", "x"}));
  EXPECT_EQ(std::get<IpMergeArgs>(after_terminator.command).cidrs, (std::vector<std::string>{"--geoip-path=", "x"}));

  // Positionals before and after '--' are joined into one list in order, so '-z' after the
  // terminator is kept as a CIDR.
  const auto merge = command_as<IpCommand>(parse_ok({"ip", "merge", "x", "--", "y", "-z"}));
  EXPECT_EQ(std::get<IpMergeArgs>(merge.command).cidrs, (std::vector<std::string>{"x", "y", "-z"}));
}

// Every argument error ends with status 2, a message and the usage of the command concerned.
TEST(CommandLine, ArgumentErrorsExitWithUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string usage;
  };
  // message is a fragment that must appear in stderr, and usage names the command that owns the
  // error. The cases cover unknown commands, too few or stray positionals, repeated or valued
  // flags, a missing subcommand and non-UTF-8 input.
  const Case cases[] = {
      {{"bogus"}, "bogus", "Usage: trovane [OPTIONS] [COMMAND]"},
      {{"ip", "merge", "10.0.0.0/8"}, "CIDRS", "Usage: trovane ip merge [OPTIONS] <CIDRS>..."},
      {{"ip", "contains", "10.0.0.1"}, "CIDRS", "Usage: trovane ip contains [OPTIONS] <IP> <CIDRS>..."},
      {{"ip", "calc"}, "ADDRESS", "Usage: trovane ip calc [OPTIONS] <ADDRESS>"},
      {{"ip", "start"}, "start", "Usage: trovane ip [OPTIONS] <COMMAND>"},
      {{"ip", "calc", "1.2.3.4", "--version"}, "--version", "Usage: trovane ip calc"},
      {{"version", "extra"}, "extra", "Usage: trovane version [OPTIONS]"},
      {{"config", "migrate", "a", "b"}, "a", "--input <INPUT> --output <OUTPUT>"},
      {{"config", "migrate", "--input", "a"}, "--output", "Usage: trovane config migrate"},
      {{"test", "--full", "--full"}, "--full", "Usage: trovane test"},
      {{"test", "--full=false"}, "full", "Usage: trovane test"},
      {{"ip", "--state-dir", "/x"}, "a subcommand is required but one was not provided",
       "Usage: trovane ip [OPTIONS] <COMMAND>"},
      {{"help", "nothing"}, "unrecognized subcommand 'nothing'", "Usage: trovane help"},
      {{"ip", "calc", "\xff"}, "invalid UTF-8 was detected in one or more arguments", "Usage: trovane ip calc"},
  };
  for (const auto& c : cases) {
    // Traces the first two words, which are enough to tell the cases apart.
    SCOPED_TRACE(c.args.front() + " " + (c.args.size() > 1 ? c.args[1] : ""));
    ParseOutcome outcome = parse(c.args);
    EXPECT_FALSE(outcome.cli.has_value());
    EXPECT_EQ(outcome.exit_status, 2);
    // Errors go only to stderr, which must start with 'error: ' and contain both the message
    // fragment and the usage.
    EXPECT_TRUE(outcome.out.empty());
    EXPECT_TRUE(outcome.err.starts_with("error: ")) << outcome.err;
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find(c.usage), std::string::npos) << outcome.err;
  }
}

// The first line of an argument error names the argument the way help and usage show it.
TEST(CommandLine, ArgumentErrorsNameTheArgumentAsHelpShowsIt) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  // Options appear with their value placeholder, positionals in angle brackets, and a repeated
  // positional with an ellipsis. An empty inline --admin-port value reaches the port check and is
  // refused by its 1..=65535 range.
  const Case cases[] = {
      {{"mesh", "init-server"}, "error: the following required argument was not provided: --public-endpoint <PUBLIC_ENDPOINT>"},
      {{"ip", "calc"}, "error: the following required argument was not provided: <ADDRESS>"},
      {{"ip", "merge", "10.0.0.0/8"}, "error: '<CIDRS>...' needs at least 2 values but 1 was given"},
      {{"mesh", "status", "--admin-port"}, "error: a value is required for '--admin-port <ADMIN_PORT>' but none was supplied"},
      {{"-c", "a.toml", "-c", "b.toml"}, "error: the argument '--config <CONFIG>' cannot be used more than once"},
      {{"mesh", "init-server", "--public-endpoint", "h", "--force", "--force"},
       "error: the argument '--force' cannot be used more than once"},
      {{"test", "--full=yes"}, "error: the flag '--full' takes no value"},
      {{"mesh", "status", "--admin-port=", "--json"},
       "error: invalid value '' for '--admin-port <ADMIN_PORT>': admin port must be in 1..=65535"},
      {{"mesh", "status", "--bogus"}, "error: unexpected argument '--bogus'"},
      {{"bogus"}, "error: unexpected argument 'bogus'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_line);
    ParseOutcome outcome = parse(c.args);
    EXPECT_EQ(outcome.exit_status, 2);
    // Only the text up to the first newline is compared, so the usage that follows doesn't matter
    // here.
    EXPECT_EQ(outcome.err.substr(0, outcome.err.find('\n')), c.first_line);
  }
}

TEST(CommandLine, GroupGivenNothingShowsItsHelpAsAnError) {
  // Each group needs a subcommand; given none, its help with the Commands list, including help,
  // goes to stderr with status 2.
  const std::vector<std::vector<std::string>> groups = {
      {"config"}, {"admin"}, {"admin", "token"}, {"system"}, {"system", "daemon"}, {"system", "network"},
      {"ip"},     {"mesh"},  {"mesh", "token"},  {"mesh", "node"},
  };
  for (const auto& args : groups) {
    std::string path = "trovane";
    for (const auto& a : args) path += " " + a;
    SCOPED_TRACE(path);
    ParseOutcome outcome = parse(args);
    EXPECT_FALSE(outcome.cli.has_value());
    EXPECT_EQ(outcome.exit_status, 2);
    EXPECT_TRUE(outcome.out.empty());
    EXPECT_NE(outcome.err.find("Usage: " + path + " [OPTIONS] <COMMAND>"), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("Commands:"), std::string::npos);
    EXPECT_NE(outcome.err.find("  help "), std::string::npos);
  }
}

TEST(CommandLine, HelpAndVersionRequestsExitZeroOnStdout) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  // Version output is the program name and version on one line. For ip calc, -h goes from the
  // about text straight to Usage, while --help adds a longer paragraph first. 'help' works as a
  // leading word, after a group, and nested.
  const Case cases[] = {
      {{"--version"}, "trovane 1.0.1+04bd3641\n"},
      {{"-V"}, "trovane 1.0.1+04bd3641\n"},
      {{"-h"}, "A modern network traffic control tool\n\nUsage: trovane [OPTIONS] [COMMAND]\n"},
      {{"help"}, "A modern network traffic control tool\n\nUsage: trovane [OPTIONS] [COMMAND]\n"},
      {{"ip", "help", "merge"}, "Merge and aggregate a list of CIDR ranges\n\nTakes two or more"},
      {{"help", "ip", "calc"}, "Calculate network information for an IP address or CIDR block\n\nAccepts a bare IP"},
      {{"ip", "calc", "-h"}, "Calculate network information for an IP address or CIDR block\n\nUsage:"},
      {{"ip", "calc", "--help"}, "Calculate network information for an IP address or CIDR block\n\nAccepts a bare IP"},
      {{"mesh", "node", "help"}, "Mesh node administration\n\nUsage: trovane mesh node [OPTIONS] <COMMAND>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    ParseOutcome outcome = parse(c.args);
    // Help and version requests yield no Cli, status 0 and output on stdout only.
    EXPECT_FALSE(outcome.cli.has_value());
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_TRUE(outcome.err.empty());
    EXPECT_TRUE(outcome.out.starts_with(c.expected)) << outcome.out;
  }
}

// What an operator reads in the help of each command: about texts and argument help texts as
// they stand in the command's definition.
TEST(CommandLine, HelpShowsEveryAboutAndArgumentText) {
  struct Case {
    std::vector<std::string> path;
    std::vector<std::string> texts;
  };
  // Each path lists only the words after the program name, and every text given for it must appear
  // in that command's short help.
  const Case cases[] = {
      {{},
       {"A modern network traffic control tool", "Start the Trovane services compiled into this binary",
        "Validate the configuration file", "Offline configuration utilities", "Admin server utilities",
        "Mesh bootstrap and administration utilities",
        "Reload configuration (send signal to a running Trovane process)",
        "Manage the Trovane daemon and host network settings",
        "IP/CIDR utilities (network calculation, membership check, CIDR aggregation)",
        "Print Trovane version (semver + git commit, e.g. 1.0.1+9bc95fa)",
        "-c, --config <CONFIG>", "Path to the configuration file", "--state-dir <STATE_DIR>",
        "Trovane managed-state directory (absolute or relative to the current working directory)"}},
      {{"test"}, {"--full", "Full validation including dataset loading"}},
      {{"config", "migrate"},
       {"Normalize a config written in a pre-release v1 layout (offline; never modifies the input)",
        "--input <INPUT>", "Path to the existing config file (read-only)", "--output <OUTPUT>",
        "Path to write the normalized result (must not be the input)",
        "Overwrite the output file when it already exists"}},
      {{"admin"}, {"Admin bearer token utilities"}},
      {{"admin", "token"}, {"Generate a raw bearer token and its config hash"}},
      {{"admin", "token", "generate"},
       {"--output-file <OUTPUT_FILE>", "Write the raw token to this file instead of <state_dir>/admin.token",
        "Replace an existing token file", "--show-token", "Also print the raw token to stdout"}},
      {{"system"}, {"Manage Trovane daemon installation and automatic startup", "Manage host DNS and proxy settings"}},
      {{"system", "daemon"},
       {"Install the platform daemon definition and enable automatic startup",
        "Restart the installed daemon, starting it if it is not currently loaded",
        "Stop the installed daemon without changing automatic startup",
        "Enable automatic startup for the installed Trovane daemon",
        "Disable automatic startup without stopping the running Trovane daemon"}},
      {{"system", "daemon", "install"},
       {"--name <NAME>", "Platform-neutral service instance name [default: trovane]",
        "Replace a different existing Trovane service definition",
        "Print the current platform's service definition without installing it"}},
      {{"system", "daemon", "restart"},
       {"Stop verified Trovane processes holding this instance's databases before restarting"}},
      {{"system", "daemon", "disable"}, {"Platform-neutral service instance name [default: trovane]"}},
      {{"system", "network"},
       {"Apply host DNS/proxy settings from [system.network] and save the prior state",
        "Restore the host DNS/proxy snapshot saved by network apply"}},
      {{"system", "network", "restore"}, {"--json", "Print the result as JSON"}},
      {{"ip"},
       {"Calculate network information for an IP address or CIDR block",
        "Check whether an IP address belongs to one or more CIDR ranges", "Merge and aggregate a list of CIDR ranges"}},
      {{"ip", "calc"},
       {"<ADDRESS>", "IP address or CIDR to calculate (e.g. 192.168.1.0/24, 8.8.8.8, 2001:db8::/32)",
        "--geoip-path <GEOIP_PATH>",
        "Path to a GeoIP .dat file; when provided, matching GeoIP tags are appended to the output"}},
      {{"ip", "contains"},
       {"<IP>", "IP address to check (e.g. 192.168.1.100)", "<CIDRS>...",
        "One or more CIDR ranges to match against (e.g. 192.168.0.0/16 10.0.0.0/8)"}},
      {{"ip", "merge"}, {"<CIDRS>...", "Two or more CIDR ranges to merge (e.g. 192.168.0.0/24 192.168.1.0/24)"}},
      {{"mesh"},
       {"Initialize a control+relay server config and static bootstrap join-code", "Show mesh status via Admin API",
        "List mesh nodes via Admin API", "List dynamic join tokens via Admin API",
        "Issue an online dynamic join-code via Admin API",
        "Remove a legacy raw mesh.join_token from config, preserving it in managed state when first-join still "
        "needs it",
        "Decode a join-code without revealing its raw token", "Dynamic token administration",
        "Mesh node administration"}},
      {{"mesh", "init-server"},
       {"--public-endpoint <PUBLIC_ENDPOINT>", "Public host or IP address reachable by edge nodes",
        "Optional file to write the generated Admin bearer token to", "Overwrite an existing config or token file",
        "Print the generated config fragment instead of writing the config file",
        "Address pool for the new mesh; generator default is 172.31.240.0/20",
        "Admin server port on 127.0.0.1 [default: 9898]",
        "Trust model for generated join-code [default: pin] [possible values: pin, webpki]",
        "Existing certificate path to use for both control and relay TLS",
        "Existing private key path to use for both control and relay TLS",
        "Node name for the generated control+relay server [default: vps1]",
        "Stable relay id advertised by the generated relay server [default: vps1]",
        "Explicit static bootstrap join token; otherwise a random token is generated"}},
      {{"mesh", "status"},
       {"--admin-port <ADMIN_PORT>", "--admin-token <ADMIN_TOKEN>", "Admin bearer token",
        "--admin-token-file <ADMIN_TOKEN_FILE>", "File containing the Admin bearer token",
        "Print the stable JSON envelope returned by the Admin API"}},
      {{"mesh", "nodes"}, {"Include full 32-byte node_id in output"}},
      {{"mesh", "issue-join"},
       {"Human label for the issued token", "--roles <ROLES>", "Roles bound to the join-code",
        "Token TTL in seconds [default: 3600]", "Maximum uses for the dynamic token [default: 1]",
        "Mark the dynamic token reusable", "--trust-mode <TRUST_MODE>",
        "Write the join-code to a 0600 file instead of printing the secret"}},
      {{"mesh", "decode-join"},
       {"[JOIN_CODE]", "Join-code positional form, intended only for local testing", "File containing the join-code",
        "Read the join-code from stdin"}},
      {{"mesh", "token"}, {"Revoke a dynamic join token"}},
      {{"mesh", "token", "revoke"}, {"<TOKEN_ID>", "--reason <REASON>"}},
      {{"mesh", "node"},
       {"Disable a joined node", "Permanently remove a node and release its name and mesh IP",
        "Rename a joined node (control is authoritative; the new name is pushed to every online client)"}},
      {{"mesh", "node", "remove"}, {"Operator reason recorded in the Admin mutation audit"}},
      {{"mesh", "node", "rename"},
       {"<NODE_ID>", "<NODE_NAME>", "New DNS-safe label: 1..=63 chars of [a-z0-9-], not starting or ending with '-'"}},
  };
  // -h is appended to each path, so these texts are checked against short help.
  for (const auto& c : cases) {
    std::vector<std::string> args = c.path;
    args.push_back("-h");
    std::string path;
    for (const auto& p : c.path) path += " " + p;
    SCOPED_TRACE("trovane" + path);
    ParseOutcome outcome = parse(args);
    ASSERT_EQ(outcome.exit_status, 0) << outcome.err;
    for (const auto& text : c.texts) EXPECT_NE(outcome.out.find(text), std::string::npos) << text << "\n" << outcome.out;
  }
}

TEST(CommandLine, LongHelpShowsLongTexts) {
  // Long help shows this argument's first paragraph ending in a period, followed by a second
  // paragraph that short help leaves out, pointing to --help instead.
  ParseOutcome short_help = parse({"mesh", "init-server", "-h"});
  ParseOutcome long_help = parse({"mesh", "init-server", "--help"});
  const std::string second_paragraph = "缺省 `<state_dir>/admin.token`(0600)。";
  EXPECT_EQ(short_help.out.find(second_paragraph), std::string::npos);
  EXPECT_NE(short_help.out.find("Print help (see more with '--help')"), std::string::npos);
  EXPECT_NE(long_help.out.find("Optional file to write the generated Admin bearer token to.\n"), std::string::npos);
  EXPECT_NE(long_help.out.find(second_paragraph), std::string::npos);

  ParseOutcome contains = parse({"ip", "contains", "--help"});
  // Long help starts with the about text and the full long description, paragraphs separated by
  // blank lines, before Usage.
  EXPECT_TRUE(contains.out.starts_with(
      "Check whether an IP address belongs to one or more CIDR ranges\n\n"
      "The first argument is the IP address to test, followed by one or more CIDR ranges. Each range is checked "
      "independently and the result is printed with a match/no-match indicator.\n\n"
      "Examples: trovane ip contains 192.168.1.100 192.168.0.0/16 trovane ip contains 10.0.0.1 192.168.0.0/16 "
      "10.0.0.0/8 172.16.0.0/12\n\nUsage:"))
      << contains.out;
}

// A reader that asks for a value with another kind than its definition, or under an id the
// command does not define, is a bug in this program: it ends as an internal fault, not as an
// argument error an operator could fix.
TEST(CommandLineDeathTest, ReaderAccessThatDisagreesWithTheDefinitionIsAnInternalFault) {
  // The threadsafe style re-runs the test binary for each death check, so the child starts fresh
  // instead of as a fork of a process that may already run threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto tree = build_cli_command();
  // Readers work on one subcommand node of the built tree; going by the other tests, calc defines
  // address as a positional value and no cidrs argument at all.
  const CLI::App* calc = tree->root().get_subcommand("ip")->get_subcommand("calc");
  // Reading a value argument as a flag, or asking for an id calc lacks, must exit with code 101
  // and print the mismatch message naming that id.
  EXPECT_EXIT(Matches(*tree, *calc).flag("address"), ::testing::ExitedWithCode(101),
              "Mismatch between definition and access of `address`");
  EXPECT_EXIT((void)Matches(*tree, *calc).text("cidrs"), ::testing::ExitedWithCode(101),
              "Mismatch between definition and access of `cidrs`");
}

}  // namespace
}  // namespace trovane::cli
