/*
 * Checks `trovane reload` against a process table the test controls. A shell script runs inside a
 * fresh PID namespace and tries reload three times: with no server, with one server beside an
 * unrelated process also named trovane, and with two servers. The C++ side then reads each step's
 * exit code and output files. Every check the script makes appends a line to `failures` when it
 * fails, so that file must stay empty.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "e2e/admin_instance.hpp"
#include "support/binary.hpp"
#include "support/file_contents.hpp"

namespace trovane::testing {
namespace {

// `reload` finds its target among every process named trovane, so the test runs in a process
// namespace of its own where no colleague's instance can be seen. Each step's output lands in a
// file named after it.
TEST(ReloadCommand, SignalsTheOneRunningServerAndNothingElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a process namespace";
  TempDir dir;
  const auto d = dir.path().string();
  std::ofstream(dir.path() / "config.toml") << kMinimalConfig;
  // T and D are prepended as shell variables so the raw script body can refer to the binary and
  // the directory. wait_for polls a file for a pattern up to 400 × 0.05 s = 20 s.
  const std::string script = "T=\"" + trovane_binary().string() + "\"\nD=\"" + d + "\"\n" + R"sh(
wait_for() { i=0; while ! grep -q "$2" "$1" 2>/dev/null; do i=$((i+1)); [ $i -gt 400 ] && return 1; sleep 0.05; done; }
"$T" reload > "$D/none.out" 2> "$D/none.err"; echo $? > "$D/none.rc"

"$T" --state-dir "$D/s1" --config "$D/config.toml" start > "$D/s1.log" 2>&1 &
S1=$!
wait_for "$D/s1.log" "Configuration loaded, initializing core" || echo "s1 did not start" >> "$D/failures"
# A one-shot command of the same name beside the server: what SIGHUP would end.
mkdir -p "$D/bin"; cp /bin/sleep "$D/bin/trovane"; "$D/bin/trovane" 30 &
ONESHOT=$!
sleep 0.2
"$T" reload > "$D/one.out" 2> "$D/one.err"; echo $? > "$D/one.rc"
echo $S1 > "$D/s1.pid"
wait_for "$D/s1.log" "Configuration reloaded" || echo "s1 did not reload" >> "$D/failures"
kill -0 $ONESHOT 2>/dev/null || echo "the one-shot command was signalled" >> "$D/failures"

"$T" --state-dir "$D/s2" --config "$D/config.toml" start > "$D/s2.log" 2>&1 &
S2=$!
wait_for "$D/s2.log" "Configuration loaded, initializing core" || echo "s2 did not start" >> "$D/failures"
"$T" reload > "$D/two.out" 2> "$D/two.err"; echo $? > "$D/two.rc"
sleep 0.3
kill -0 $S1 2>/dev/null || echo "s1 ended" >> "$D/failures"
kill -0 $S2 2>/dev/null || echo "s2 ended" >> "$D/failures"
[ "$(grep -c 'Configuration reloaded' "$D/s1.log")" = 1 ] || echo "s1 reloaded again" >> "$D/failures"
grep -q 'Configuration reloaded' "$D/s2.log" && echo "s2 reloaded" >> "$D/failures"
kill -TERM $S1 $S2 $ONESHOT; wait
)sh";
  std::ofstream(dir.path() / "script.sh") << script;
  // --mount-proc gives the namespace its own /proc, so a scan of running processes sees only what
  // the script starts.
  std::string command = "unshare --pid --fork --mount-proc /bin/sh " + d + "/script.sh > " + d + "/script.out 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << slurp(dir.path() / "script.out");

  EXPECT_EQ(slurp(dir.path() / "failures"), "");
  EXPECT_EQ(slurp(dir.path() / "none.rc"), "1\n");
  EXPECT_EQ(slurp(dir.path() / "none.err"), "No running trovane process found\n");

  std::string pid = slurp(dir.path() / "s1.pid");
  // Drops the newline that `echo` wrote after the pid.
  pid.pop_back();
  EXPECT_EQ(slurp(dir.path() / "one.rc"), "0\n") << slurp(dir.path() / "one.err");
  EXPECT_EQ(slurp(dir.path() / "one.out"),
            "Sending SIGHUP to process " + pid + "...\nSIGHUP sent to process " + pid + "\n");

  // With two servers, reload exits 1 and lists the candidates instead of signalling either. The
  // script has already confirmed that neither server reloaded or ended.
  EXPECT_EQ(slurp(dir.path() / "two.rc"), "1\n");
  std::string two = slurp(dir.path() / "two.err");
  EXPECT_TRUE(two.starts_with("Found 2 trovane processes:\n  - pid=")) << two;
  EXPECT_NE(two.find("config=" + d + "/config.toml"), std::string::npos) << two;
  EXPECT_NE(two.find("Refusing to guess which one to reload."), std::string::npos) << two;
  EXPECT_EQ(two.find("bin/trovane 30"), std::string::npos) << "the one-shot command is no candidate";
}

}  // namespace
}  // namespace trovane::testing
