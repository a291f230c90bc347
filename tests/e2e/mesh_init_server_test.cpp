/*
 * End-to-end tests for the `mesh init-server` command: each test runs the binary, then checks its
 * stdout report, its stderr, the files and modes left in the state directory, and the join code it
 * prints. The file-level helpers take snapshots of a directory (names, bytes and modes), pull
 * single values out of the report and the generated configuration, and build the exact report
 * expected from a full bootstrap. The join code is random, so tests first read it from the output
 * and only then compare the whole report. run_with_small_files forks the binary under a file-size
 * limit so that the configuration write fails partway through, which lets the tests check what is
 * left behind.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <regex>

#include "admin/admin_token.hpp"
#include "cli/mesh_commands/operator_files.hpp"
#include "cli/mesh_commands/server/tls_material.hpp"
#include "mesh/identity/join_code.hpp"
#include "support/binary.hpp"
#include "support/file_contents.hpp"

namespace trovane::testing {
namespace {

namespace fs = std::filesystem;

// The mode is set after writing, so the final mode never depends on how spit creates the file; the
// chmod result is not checked.
void spit_with_mode(const fs::path& p, std::string_view text, mode_t mode) {
  spit(p, text);
  ::chmod(p.c_str(), mode);
}

// Every file of a directory with its bytes and mode.
std::map<std::string, std::pair<std::string, mode_t>> snapshot(const fs::path& dir) {
  // Keyed by file name in a std::map, so two snapshots compare equal regardless of directory
  // order; subdirectories are not entered.
  std::map<std::string, std::pair<std::string, mode_t>> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    out[entry.path().filename().string()] = {slurp(entry.path()), mode_of(entry.path())};
  }
  return out;
}

// Finds the prefix only at the start of a line after a newline and returns the rest of that line,
// or empty when absent; e.g. text "a\nkey: v\nz" with prefix "key: " gives at=1, start=7 and
// returns "v".
std::string line_value(const std::string& text, const std::string& prefix) {
  const std::size_t at = text.find("\n" + prefix);
  if (at == std::string::npos) return {};
  const std::size_t start = at + 1 + prefix.size();
  return text.substr(start, text.find('\n', start) - start);
}

std::string report_join_code(const std::string& report) {
  // The prefix spans the heading line and the two-space indent of the next line, so the result is
  // the code alone.
  return line_value(report, "Bootstrap join-code (one-shot, share via secure channel only):\n  ");
}

std::string files_rows(const fs::path& state) {
  std::string rows;
  // The labels are padded to one width and listed in the order the report prints them.
  for (auto [label, name] : {std::pair{"config            ", "config.toml"}, {"admin_token       ", "admin.token"},
                             {"control_tls_cert  ", "mesh-control.crt"}, {"control_tls_key   ", "mesh-control.key"},
                             {"relay_tls_cert    ", "mesh-relay.crt"}, {"relay_tls_key     ", "mesh-relay.key"}}) {
    rows += std::string("  ") + label + " " + (state / name).string() + "\n";
  }
  return rows;
}

// quoted_state is the shell-quoted state path ending in a closing quote; substr drops that quote
// so a file name can be placed inside the same quoting, e.g. "'/t/state'" becomes
// "'/t/state/config.toml'".
std::string golden_report(const fs::path& state, const std::string& quoted_state, const std::string& code) {
  return "Mesh control+relay initialized.\n\nstate_dir: " + state.string() + "\n\nFiles written:\n" + files_rows(state) +
         "\nBootstrap join-code (one-shot, share via secure channel only):\n  " + code +
         "\n\nNext steps:\n"
         "  Start daemon:        trovane --config " + quoted_state.substr(0, quoted_state.size() - 1) +
         "/config.toml' --state-dir " + quoted_state + " start\n"
         "  Issue more codes:    trovane --state-dir " + quoted_state +
         " mesh issue-join --label <name> --admin-port 9898 --admin-token-file " +
         quoted_state.substr(0, quoted_state.size() - 1) + "/admin.token'\n"
         "  Check status:        trovane --state-dir " + quoted_state +
         " mesh status --admin-port 9898 --admin-token-file " + quoted_state.substr(0, quoted_state.size() - 1) +
         "/admin.token'\n\n"
         "WARNING: join-code is a bearer secret. After the first edge joins successfully, remove the bootstrap "
         "[[mesh.control.join_tokens]] entry from the config or replace it with dynamic issue-join tokens.\n";
}

// Warnings about the address pool depend on this host's interfaces; nothing else may be said.
void expect_only_pool_warnings(const std::string& err) {
  // Empty stderr passes. Otherwise each line must open with the pool warning text, and a last line
  // without a newline ends the loop by moving start to the end.
  std::size_t start = 0;
  while (start < err.size()) {
    const std::size_t end = err.find('\n', start);
    EXPECT_TRUE(err.compare(start, 31, "Warning: mesh address_pool 172") == 0) << err;
    start = end == std::string::npos ? err.size() : end + 1;
  }
}

TEST(MeshInitServer, BootstrapsAMissingStateDirectory) {
  TempDir tmp;
  // The "it's" directory puts a single quote in the path, so the report must shell-quote it;
  // quoted is that form, closing the quote, adding an escaped one and reopening.
  const fs::path state = tmp.path() / "it's" / "state";
  const std::string quoted = "'" + tmp.path().string() + "/it'\"'\"'s/state'";
  // Taken before the run, so it gives the lower bound for the token expiry.
  const std::time_t before = std::time(nullptr);
  auto r = run_trovane({"--state-dir", state.string(), "mesh", "init-server", "--public-endpoint", "127.0.0.1"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  expect_only_pool_warnings(r.err);
  // The code is random, so it is read from the output and then slotted into the golden text, and
  // the rest of the report must match byte for byte.
  const std::string code = report_join_code(r.out);
  EXPECT_EQ(r.out, golden_report(state, quoted, code));

  EXPECT_EQ(mode_of(state), 0700);
  auto files = snapshot(state);
  // Six files, the same set files_rows lists, all owner-only.
  ASSERT_EQ(files.size(), 6u);
  for (const auto& [name, file] : files) EXPECT_EQ(file.second, 0600) << name;

  const std::string config = files["config.toml"].first;
  EXPECT_NE(config.find("\ncert_path = \"mesh-control.crt\"\nkey_path = \"mesh-control.key\"\n"), std::string::npos);
  EXPECT_NE(config.find("\ncert_path = \"mesh-relay.crt\"\nkey_path = \"mesh-relay.key\"\n"), std::string::npos);
  const std::string token = files["admin.token"].first;
  // The raw token lives only in admin.token; the configuration holds only its formatted hash.
  ASSERT_EQ(token.size(), 43u);
  EXPECT_EQ(line_value(config, "token_hash = "),
            "\"" + admin::format_blake3_token_hash(admin::admin_token_hash(token)) + "\"");

  // The code leads to this server and pins exactly the certificates written beside it.
  auto payload = mesh::identity::decode_join_code(code);
  ASSERT_TRUE(payload.has_value()) << payload.error().message();
  // The endpoint was given without a port, so the URL carries 8088, the relay endpoint carries
  // 51820 and the relay id is vps1.
  EXPECT_EQ(payload->control, "https://127.0.0.1:8088");
  ASSERT_TRUE(payload->relay_hint.has_value());
  EXPECT_EQ(payload->relay_hint->public_endpoint, "127.0.0.1:51820");
  EXPECT_EQ(payload->relay_hint->relay_id, "vps1");
  EXPECT_EQ(payload->roles, std::vector<std::string>{"edge"});
  EXPECT_EQ(payload->trust.control_cert_sha256, cli::mesh_commands::server::read_cert_sha256_pin(state / "mesh-control.crt"));
  EXPECT_EQ(payload->trust.relay_cert_sha256, cli::mesh_commands::server::read_cert_sha256_pin(state / "mesh-relay.crt"));
  EXPECT_EQ(line_value(config, "token = "), "\"" + payload->token + "\"");
  EXPECT_EQ(line_value(config, "expires_at_unix_seconds = "), std::to_string(payload->expires_at_unix_seconds));
  // The expiry must fall one hour after some moment during the run: no earlier than before+3600
  // and no later than now+3600.
  EXPECT_GE(payload->expires_at_unix_seconds, static_cast<std::uint64_t>(before) + 3600);
  EXPECT_LE(payload->expires_at_unix_seconds, static_cast<std::uint64_t>(std::time(nullptr)) + 3600);

  // The certificate as the operator's own tools show it.
  if (std::FILE* pipe = ::popen(("openssl x509 -noout -text -in " + cli::mesh_commands::shell_quote((state / "mesh-control.crt").string()) + " 2>&1")
                                    .c_str(),
                                "r")) {
    std::string text;
    char buffer[4096];
    // Reads in chunks of up to 4096 bytes until fread returns 0.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
    if (::pclose(pipe) == 0) {
      for (const char* shown : {"Signature Algorithm: ecdsa-with-SHA256", "NIST CURVE: P-256",
                                "Not Before: Jan  1 00:00:00 1975 GMT", "Not After : Jan  1 00:00:00 4096 GMT",
                                "X509v3 Subject Alternative Name: \n                IP Address:127.0.0.1\n    Signature Algorithm: ecdsa-with-SHA256\n"}) {
        EXPECT_NE(text.find(shown), std::string::npos) << shown << "\n" << text;
      }
    }
  }

  // `start` will take what was written.
  auto test = run_trovane({"--state-dir", state.string(), "test", "--full"});
  EXPECT_EQ(test.exit_status, 0) << test.out << test.err;

  // A second run refuses before it changes a byte.
  auto again = run_trovane({"--state-dir", state.string(), "mesh", "init-server", "--public-endpoint", "127.0.0.1"});
  EXPECT_EQ(again.exit_status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_TRUE(again.err.ends_with((state / "config.toml").string() + " already exists\n")) << again.err;
  EXPECT_EQ(snapshot(state), files);
}

TEST(MeshInitServer, ForceReplacesEverythingAndKeepsSecretsPrivate) {
  TempDir tmp;
  const fs::path state = tmp.path();
  // Four of the six files are pre-seeded as "old" with mode 0644; the relay files do not exist
  // yet.
  for (const char* name : {"config.toml", "admin.token", "mesh-control.key", "mesh-control.crt"}) {
    spit_with_mode(state / name, "old", 0644);
  }
  auto r = run_trovane({"--state-dir", state.string(), "mesh", "init-server", "--public-endpoint", "relay.example",
                        "--force"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // Secrets and the configuration end up at 0600 whether they were replaced from 0644 or newly
  // created.
  for (const char* name : {"config.toml", "admin.token", "mesh-control.key", "mesh-relay.key", "mesh-relay.crt"}) {
    EXPECT_EQ(mode_of(state / name), 0600) << name;
  }
  // A certificate is no secret: a replaced one keeps the mode it had.
  EXPECT_EQ(mode_of(state / "mesh-control.crt"), 0644);
  // Every file, including the certificate that kept its mode, must have new contents.
  for (const auto& [name, file] : snapshot(state)) EXPECT_NE(file.first, "old") << name;
}

TEST(MeshInitServer, PrintFragmentWritesNothing) {
  TempDir tmp;
  const fs::path state = tmp.path() / "state";
  // 32 bytes, the minimum the refusal case below requires.
  const std::string join_token(32, 'k');
  // The IPv6 endpoint is given bracketed and in upper case; the output is expected in lower case
  // with port 51820 appended.
  auto r = run_trovane({"--state-dir", state.string(), "mesh", "init-server", "--public-endpoint", "[2001:DB8::1]",
                        "--print-fragment", "--join-token", join_token, "--admin-port", "9001"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_FALSE(fs::exists(state));
  EXPECT_TRUE(r.out.starts_with("# Generated by `trovane mesh init-server`.\n")) << r.out;
  // The admin port sets the loopback bind address.
  EXPECT_NE(r.out.find("\nbind_addr = \"127.0.0.1:9001\"\n"), std::string::npos);
  EXPECT_NE(r.out.find("\ntoken = \"" + join_token + "\"\n"), std::string::npos);
  EXPECT_NE(r.out.find("\npublic_endpoint = \"[2001:db8::1]:51820\"\n"), std::string::npos);
  // The fragment prints the raw admin token beside its hash, and the two must agree.
  const std::string admin_token = line_value(r.out, "admin_raw_token: ");
  EXPECT_EQ(line_value(r.out, "token_hash = "),
            "\"" + admin::format_blake3_token_hash(admin::admin_token_hash(admin_token)) + "\"");
  auto payload = mesh::identity::decode_join_code(line_value(r.out, "join_code: "));
  ASSERT_TRUE(payload.has_value()) << payload.error().message();
  EXPECT_EQ(payload->control, "https://[2001:db8::1]:8088");
  EXPECT_EQ(payload->token, join_token);
  EXPECT_TRUE(r.out.ends_with(
      "\nWARNING: after first edge join succeeds, remove the bootstrap [[mesh.control.join_tokens]] entry from control "
      "config or replace it with dynamic issue-join tokens.\n"));

  // Files already in place do not matter to a run that writes none.
  fs::create_directories(state);
  // The existing configuration would make a normal run refuse, but --print-fragment leaves it
  // intact and creates no other file.
  spit_with_mode(state / "config.toml", "mine", 0600);
  auto again = run_trovane(
      {"--state-dir", state.string(), "mesh", "init-server", "--public-endpoint", "192.0.2.10", "--print-fragment"});
  EXPECT_EQ(again.exit_status, 0) << again.err;
  EXPECT_EQ(slurp(state / "config.toml"), "mine");
  EXPECT_EQ(snapshot(state).size(), 1u);
}

TEST(MeshInitServer, RefusesBadInputBeforeWritingAnything) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::string refused = "generated configuration was refused: Config validation failed: ";
  const Case cases[] = {
      {{"--node-name", "Bad_Name"}, refused + "mesh.node_name 'Bad_Name' must contain only [a-z0-9-] (DNS-safe label)"},
      {{"--relay-id", "-edge"}, refused + "mesh.relay.id '-edge' must not start or end with '-'"},
      {{"--address-pool", "10.0.0.1/8"},
       "invalid join-code field: address_pool must be a canonical IPv4 CIDR; use 10.0.0.0/8"},
      {{"--address-pool", "10.0.0.0"}, "invalid join-code field: address_pool must be an IPv4 CIDR"},
      {{"--join-token", std::string(31, 'k')}, "--join-token must be at least 32 bytes"},
      {{"--trust", "webpki"}, "--trust webpki requires --cert and --key"},
      {{"--cert", "server.crt"}, "--cert and --key must be provided together"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // A fresh directory per case keeps the check that nothing was created independent of earlier
    // cases.
    TempDir tmp;
    const fs::path state = tmp.path() / "state";
    std::vector<std::string> args = {"--state-dir", state.string(), "mesh", "init-server", "--public-endpoint",
                                     "192.0.2.10"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_trovane(args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.ends_with(c.error + "\n")) << r.err;
    EXPECT_FALSE(fs::exists(state));
  }
}

TEST(MeshInitServer, GivenCertificatesAreNamedAndPinnedButNotWritten) {
  TempDir tmp;
  const fs::path etc = tmp.path() / "etc";
  const fs::path state = tmp.path() / "state";
  fs::create_directories(etc);
  // One pair serves as both the control and the relay certificate, so both pins in the join code
  // must equal its sha256.
  auto pair = cli::mesh_commands::server::generate_self_signed_tls("a", "b", "relay.example");
  ASSERT_TRUE(pair.has_value());
  spit_with_mode(etc / "server.crt", pair->cert_pem, 0644);
  spit_with_mode(etc / "server.key", pair->key_pem, 0600);
  RunOptions elsewhere;
  elsewhere.cwd = tmp.path();  // relative --cert and --key are read against the configuration directory
  auto r = run_trovane({"--config", (etc / "trovane.toml").string(), "--state-dir", state.string(), "mesh",
                        "init-server", "--public-endpoint", "relay.example", "--cert", "server.crt", "--key",
                        "server.key"},
                       elsewhere);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // The given files are listed with absolute paths under their own heading, and no
  // generated-certificate rows appear.
  EXPECT_NE(r.out.find("\nExternal TLS inputs (not modified):\n  tls_cert           " + (etc / "server.crt").string() +
                       "\n  tls_key            " + (etc / "server.key").string() + "\n\nBootstrap"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("control_tls_cert"), std::string::npos);
  EXPECT_FALSE(fs::exists(state / "mesh-control.crt"));
  const std::string config = slurp(etc / "trovane.toml");
  EXPECT_NE(config.find("cert_path = \"" + (etc / "server.crt").string() + "\""), std::string::npos) << config;
  auto payload = mesh::identity::decode_join_code(report_join_code(r.out));
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->trust.control_cert_sha256, pair->cert_sha256);
  EXPECT_EQ(payload->trust.relay_cert_sha256, pair->cert_sha256);

  // Generated certificates outside the configuration's directory are written with absolute paths.
  auto generated = run_trovane({"--config", (etc / "generated.toml").string(), "--state-dir", (tmp.path() / "s2").string(), "mesh",
                                "init-server", "--public-endpoint", "relay.example"});
  ASSERT_EQ(generated.exit_status, 0) << generated.err;
  EXPECT_NE(slurp(etc / "generated.toml").find("cert_path = \"" + (tmp.path() / "s2" / "mesh-control.crt").string() + "\""),
            std::string::npos);
}

// Runs the binary with a file-size limit, so that the configuration (the largest file) cannot be
// written while the certificates, keys and token can.
RunResult run_with_small_files(const std::vector<std::string>& args, const fs::path& scratch) {
  const fs::path out = scratch / "stdout";
  const fs::path err = scratch / "stderr";
  const pid_t child = ::fork();
  // The child ignores SIGXFSZ so that writes over the limit fail with an error instead of killing
  // it, and it sends stdout and stderr to files in scratch.
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    // The 1024-byte soft and hard limit also applies to the captured stdout and stderr files.
    rlimit limit{1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // argv needs mutable char pointers, so the arguments are copied; _exit(127) runs only if execv
    // fails.
    std::vector<std::string> copy = args;
    std::string binary = trovane_binary().string();
    std::vector<char*> argv{binary.data()};
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A signal death is reported as 128 plus the signal number, the same way a shell reports it.
  return RunResult{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), slurp(out), slurp(err)};
}

TEST(MeshInitServer, AFailedWriteNamesWhatWasWrittenAndLeavesNoConfigWithoutItsToken) {
  TempDir tmp;
  const fs::path state = tmp.path() / "state";
  const std::vector<std::string> args = {"--state-dir", state.string(), "mesh", "init-server", "--public-endpoint",
                                         "192.0.2.10"};
  auto r = run_with_small_files(args, tmp.path());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  // The configuration goes to a temporary file first; the error names it and then lists every file
  // written before it, in write order.
  EXPECT_TRUE(r.err.starts_with("failed to write temporary file " + (state / ".config.toml.tmp.").string())) << r.err;
  const std::string written = "; already written: " + (state / "mesh-control.crt").string() + ", " +
                              (state / "mesh-control.key").string() + ", " + (state / "mesh-relay.crt").string() +
                              ", " + (state / "mesh-relay.key").string() + ", " + (state / "admin.token").string() +
                              "\n";
  EXPECT_TRUE(r.err.ends_with(written)) << r.err;
  EXPECT_FALSE(fs::exists(state / "config.toml"));
  // With no earlier server, the new token stays even though no configuration was written.
  EXPECT_TRUE(fs::exists(state / "admin.token"));

  // Over a working server, a failed configuration write puts its token back: the configuration
  // left in place still opens with the token beside it.
  fs::remove_all(state);
  ASSERT_EQ(run_trovane(args).exit_status, 0);
  const std::string config = slurp(state / "config.toml");
  const std::string token = slurp(state / "admin.token");
  std::vector<std::string> force = args;
  force.push_back("--force");
  auto forced = run_with_small_files(force, tmp.path());
  EXPECT_EQ(forced.exit_status, 1);
  EXPECT_TRUE(forced.err.ends_with("; the previous " + (state / "admin.token").string() + " was put back\n"))
      << forced.err;
  EXPECT_EQ(slurp(state / "config.toml"), config);
  EXPECT_EQ(slurp(state / "admin.token"), token);
  EXPECT_EQ(mode_of(state / "admin.token"), 0600);
}

}  // namespace
}  // namespace trovane::testing
