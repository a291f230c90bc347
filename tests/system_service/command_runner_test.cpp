/*
 * Tests run_service_command through /bin/sh scripts: the environment and input a child gets, the
 * message a failing run is condensed into, and a program that cannot start. It also covers a
 * sequence of commands run through an injected CommandRunner, and which MainPID texts
 * parse_main_pid accepts or rejects.
 */
#include <gtest/gtest.h>

#include "system_service/command_runner.hpp"

namespace trovane::system_service {
namespace {

std::expected<CommandOutput, CommandFailure> sh(const std::string& script) {
  return run_service_command("/bin/sh", {"-c", script});
}

TEST(CommandRunner, RunsInTheCLocaleWithNoInput) {
  // cat ends at once with no output, which shows the child's input is empty; the first line shows
  // LC_ALL set to C.
  auto ran = sh("echo \"$LC_ALL\"; cat; echo err >&2");
  ASSERT_TRUE(ran.has_value()) << ran.error().message;
  EXPECT_EQ(ran->out, "C\n");
  EXPECT_EQ(ran->err, "err\n");
}

TEST(CommandRunner, CondensesTheOutputOfAFailure) {
  const std::string long_text(5000, 'y');
  struct Case {
    std::string script;
    std::string message;
  };
  // Trimmed stderr wins whenever stderr has any bytes, so whitespace-only stderr leaves no suffix
  // even when stdout has text; only an empty stderr falls back to trimmed stdout. Death by a
  // signal reads as status "signal", and the text is cut to 1024 bytes.
  const Case cases[] = {
      {"echo '  from stdout  '; exit 3", "/bin/sh exited with status 3: from stdout"},
      {"echo out; echo boom >&2; exit 5", "/bin/sh exited with status 5: boom"},
      {"exit 4", "/bin/sh exited with status 4"},
      {"echo out; printf '  \\n' >&2; exit 6", "/bin/sh exited with status 6"},
      {"kill -9 $$", "/bin/sh exited with status signal"},
      {"printf '%5000s' | tr ' ' y; exit 1", "/bin/sh exited with status 1: " + long_text.substr(0, 1024)},
      // 1023 ASCII characters, then two-byte ones: the cut falls after the first whole one.
      {"printf '%1023s' | tr ' ' a; printf '\\303\\251\\303\\251'; exit 1",
       "/bin/sh exited with status 1: " + std::string(1023, 'a') + "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto ran = sh(c.script);
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().message, c.message);
  }
}

TEST(CommandRunner, AProgramThatCannotStartIsNamed) {
  auto ran = run_service_command("/nonexistent/systemctl", {"stop"});
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().message, "failed to execute /nonexistent/systemctl: No such file or directory (os error 2)");
}

TEST(CommandRunner, ASequenceStopsAtTheFirstFailureWithItsAction) {
  std::vector<std::string> ran;
  // The fake runner records each command's first argument and fails only daemon-reload, so the
  // stop queued after it must never be called.
  CommandRunner runner = [&](std::string_view, const std::vector<std::string>& args)
      -> std::expected<CommandOutput, CommandFailure> {
    ran.push_back(args.front());
    if (args.front() == "daemon-reload") return std::unexpected(CommandFailure{"/usr/bin/systemctl exited with status 1: no"});
    return CommandOutput{};
  };
  auto r = run_service_commands({systemd_reload_command(), systemd_stop_command("edge")}, runner);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "CommandFailed: failed to reload systemd definitions: /usr/bin/systemctl exited with status 1: no");
  EXPECT_EQ(ran, std::vector<std::string>{"daemon-reload"});
}

TEST(CommandRunner, ReadsTheMainPid) {
  struct Case {
    std::string output;
    std::optional<std::uint32_t> pid;
    std::string error;
  };
  // "0" reads as no process. Surrounding whitespace and a leading plus are accepted, and the whole
  // u32 range fits. A minus sign, stray characters or 2^32 fail, and the parse error is quoted
  // after the raw text.
  const Case cases[] = {
      {"0\n", std::nullopt, ""},
      {"  1234 \n", 1234u, ""},
      {"+7", 7u, ""},
      {"4294967295", 4294967295u, ""},
      {"", std::nullopt, "invalid MainPID \"\": cannot parse integer from empty string"},
      {"12a\n", std::nullopt, "invalid MainPID \"12a\\n\": invalid digit found in string"},
      {"-1", std::nullopt, "invalid MainPID \"-1\": invalid digit found in string"},
      {"4294967296", std::nullopt, "invalid MainPID \"4294967296\": number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto pid = parse_main_pid(c.output);
    if (c.error.empty()) {
      ASSERT_TRUE(pid.has_value()) << pid.error();
      EXPECT_EQ(*pid, c.pid);
    } else {
      ASSERT_FALSE(pid.has_value());
      EXPECT_EQ(pid.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace trovane::system_service
