/*
 * End-to-end tests for `mesh decode-join` and `mesh migrate-config`, run through the built binary
 * with exact checks of exit status, stdout and stderr. The decode-join tests feed one fixed code
 * through every input source and expect the same redacted, pretty-printed JSON. They also print a
 * freshly encoded code that uses webpki trust and a relay hint, and check that every refusal
 * leaves stdout empty. The MeshMigrateConfig fixture runs init-server in SetUp. Its tests splice a
 * join_token line into that configuration and check that migrate-config rewrites only that line,
 * keeps the file mode, can run twice, and leaves refused files untouched.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "commons/crypto/base64.hpp"
#include "mesh/identity/join_code.hpp"
#include "support/binary.hpp"
#include "support/file_contents.hpp"

namespace trovane::testing {
namespace {

namespace fs = std::filesystem;

// A pinned code without a relay hint, and what decode-join prints for it.
constexpr std::string_view kCode =
    "qmesh1_eyJ2IjoxLCJjb250cm9sIjoiaHR0cHM6Ly9jb250cm9sLmV4YW1wbGUubmV0Ojg0NDMiLCJ0b2tlbiI6InRva18wMTIzNDU2Nzg5YWJjZGVmZ2"
    "hpamtsbW5vcHFyc3R1diIsInRva2VuX2lkIjoiamNfZmlyc3QiLCJyb2xlcyI6WyJlZGdlIl0sImRvbWFpbiI6Im1lc2guZXhhbXBsZSIsImFkZHJl"
    "c3NfcG9vbCI6IjEwMC42NC4wLjAvMTAiLCJ3aXJlZ3VhcmRfbXR1IjoxNDIwLCJ0cnVzdCI6eyJtb2RlIjoicGluIiwiY29udHJvbF9jZXJ0X3NoYT"
    "I1NiI6ImFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWEiLCJyZWxheV9jZXJ0X3No"
    "YTI1NiI6ImJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmIifSwiZXhwaXJlc19hdF"
    "91bml4X3NlY29uZHMiOjE3MDAwMDAwMDAsImNoZWNrc3VtIjoiYjQwOWQyZjFlYTljMTRlOSJ9";
// Two-space indented JSON with a trailing newline: the token shows as "<redacted>", a missing
// relay hint prints as null, and the pins are 64 repeated characters.
const std::string kPrinted = "{\n"
                              "  \"v\": 1,\n"
                              "  \"control\": \"https://control.example.net:8443\",\n"
                              "  \"token\": \"<redacted>\",\n"
                              "  \"token_id\": \"jc_first\",\n"
                              "  \"roles\": [\n"
                              "    \"edge\"\n"
                              "  ],\n"
                              "  \"domain\": \"mesh.example\",\n"
                              "  \"address_pool\": \"100.64.0.0/10\",\n"
                              "  \"wireguard_mtu\": 1420,\n"
                              "  \"trust\": {\n"
                              "    \"mode\": \"pin\",\n"
                              "    \"control_cert_sha256\": \"" + std::string(64, 'a') + "\",\n"
                              "    \"relay_cert_sha256\": \"" + std::string(64, 'b') + "\"\n"
                              "  },\n"
                              "  \"relay_hint\": null,\n"
                              "  \"expires_at_unix_seconds\": 1700000000,\n"
                              "  \"checksum\": \"b409d2f1ea9c14e9\"\n"
                              "}\n";

TEST(MeshDecodeJoin, PrintsTheCodeWithItsTokenRedactedFromAnyOneSource) {
  TempDir tmp;
  // Around the code are a UTF-8 byte order mark, leading spaces, and a trailing CRLF plus an extra
  // newline, all of which decode-join must strip.
  spit(tmp.path() / "code.qmesh", "\xEF\xBB\xBF  " + std::string(kCode) + "\r\n\n");
  // A file literally named "-", used by the third case.
  spit(tmp.path() / "-", std::string(kCode));
  RunOptions in_tmp;
  in_tmp.cwd = tmp.path();
  RunOptions piped;
  piped.stdin_text = " " + std::string(kCode) + "\n";
  struct Case {
    std::vector<std::string> args;
    RunOptions options;
  };
  // The third case runs with tmp as the working directory, so the relative path "-" opens that
  // file instead of standard input.
  const Case cases[] = {
      {{std::string(kCode)}, {}},
      {{"--join-code-file", (tmp.path() / "code.qmesh").string()}, {}},
      {{"--join-code-file", "-"}, in_tmp},  // a file named "-", not standard input
      {{"--join-code-stdin"}, piped},
  };
  for (const Case& c : cases) {
    // Labels each case by its first argument, either the code itself or the flag.
    SCOPED_TRACE(c.args.front());
    std::vector<std::string> args = {"mesh", "decode-join"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_trovane(args, c.options);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, kPrinted);
    EXPECT_EQ(r.err, "");
  }
}

// Builds the payload in-process with the library encoder, so the code carries webpki trust and a
// relay hint without a fixed string.
TEST(MeshDecodeJoin, PrintsAbsentPinsAndAHintAsTheyAre) {
  mesh::identity::JoinCodePayload p;
  p.control = "https://control.example.net:8088";
  p.token = std::string(43, 't');
  p.token_id = "jc_webpki";
  p.roles = {"edge"};
  p.domain = "trovane.mesh";
  p.address_pool = "172.31.240.0/20";
  p.wireguard_mtu = 1280;
  // Webpki trust sets no certificate pins, so both pins must print as null.
  p.trust.mode = mesh::identity::JoinCodeTrustMode::Webpki;
  p.relay_hint = mesh::identity::JoinCodeRelayHint{"vps1", "control.example.net:51820"};
  p.expires_at_unix_seconds = 1700003600;
  auto code = mesh::identity::encode_join_code(p);
  ASSERT_TRUE(code.has_value()) << code.error().message();
  auto r = run_trovane({"mesh", "decode-join", *code});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // A substring check: the trust and relay_hint blocks must appear with this exact indentation and
  // order.
  EXPECT_NE(r.out.find("  \"trust\": {\n    \"mode\": \"webpki\",\n    \"control_cert_sha256\": null,\n"
                       "    \"relay_cert_sha256\": null\n  },\n  \"relay_hint\": {\n    \"relay_id\": \"vps1\",\n"
                       "    \"public_endpoint\": \"control.example.net:51820\"\n  },\n"),
            std::string::npos)
      << r.out;
  // The 43-character token must not appear anywhere in the output.
  EXPECT_EQ(r.out.find(std::string(43, 't')), std::string::npos);
}

TEST(MeshDecodeJoin, RefusesWithoutPrintingAPayload) {
  TempDir tmp;
  // Whitespace and a byte order mark only, which must count as empty input.
  spit(tmp.path() / "blank", " \n\t\xEF\xBB\xBF \n");
  // substr(7) drops the seven-character "qmesh1_" prefix before base64url decoding.
  auto json = commons::crypto::base64url_decode(kCode.substr(7));
  ASSERT_TRUE(json.has_value());
  std::string edited(json->begin(), json->end());
  // Only the last checksum digit changes, so the JSON still parses but fails the checksum check.
  edited.replace(edited.find("b409d2f1ea9c14e9"), 16, "b409d2f1ea9c14e8");
  const std::string changed =
      "qmesh1_" + commons::crypto::base64url_encode(
                      {reinterpret_cast<const std::uint8_t*>(edited.data()), edited.size()});
  const std::string one_source =
      "provide exactly one join-code source: positional, --join-code-file, or --join-code-stdin";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Both no source and two sources give the same one-source message. A missing file reports the
  // path twice, followed by the OS error text.
  const Case cases[] = {
      {{}, one_source},
      {{std::string(kCode), "--join-code-stdin"}, one_source},
      {{"--join-code-file", (tmp.path() / "blank").string()}, "join-code input is empty"},
      {{"--join-code-file", (tmp.path() / "none").string()},
       "Failed to read join-code file " + (tmp.path() / "none").string() + ": failed to stat file " +
           (tmp.path() / "none").string() + ": No such file or directory (os error 2)"},
      {{changed}, "join-code checksum mismatch"},
      {{"qmesh2_abc"}, "join-code must start with qmesh1_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> args = {"mesh", "decode-join"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_trovane(args);
    // Every refusal exits 1, prints nothing on stdout, and prints exactly the message plus a
    // newline on stderr.
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.error + "\n");
  }
}

// A configuration as init-server writes it, with a legacy raw token in its [mesh] table.
class MeshMigrateConfig : public ::testing::Test {
 protected:
  // ASSERT in SetUp stops the test before its body when init-server fails.
  void SetUp() override {
    auto r = run_trovane({"--state-dir", state().string(), "mesh", "init-server", "--public-endpoint", "127.0.0.1"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    original_ = slurp(config());
  }
  fs::path state() const { return tmp_.path() / "state"; }
  fs::path config() const { return state() / "config.toml"; }
  // Inserts the line directly before the roles line, so the token sits inside the `[mesh]` table
  // that init-server wrote.
  std::string with_token_line(std::string_view line) const {
    std::string text = original_;
    text.insert(text.find("roles = [\"control\", \"relay\"]\n"), std::string(line) + "\n");
    return text;
  }
  RunResult migrate() const { return run_trovane({"--state-dir", state().string(), "mesh", "migrate-config"}); }

  TempDir tmp_;
  std::string original_;
};

// The legacy line has an indent, extra spaces and a trailing comment. The rewritten line keeps the
// indent, empties the value and replaces the comment.
TEST_F(MeshMigrateConfig, RewritesOnlyTheTokenLineAndKeepsTheFileMode) {
  spit(config(), with_token_line("  join_token = \"legacy-secret\"   # old"));
  ::chmod(config().c_str(), 0640);
  auto r = migrate();
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "Legacy mesh.join_token removed from " + config().string() +
                       ".\nRestart Trovane before reloading any other config changes.\n");
  EXPECT_EQ(slurp(config()), with_token_line("  join_token = \"\"  # migrated by trovane mesh migrate-config"));
  EXPECT_EQ(mode_of(config()), 0640);

  // A second run must report nothing to migrate and leave the file byte-for-byte the same.
  const std::string migrated = slurp(config());
  auto again = migrate();
  EXPECT_EQ(again.exit_status, 0) << again.err;
  EXPECT_EQ(again.out, "No legacy mesh.join_token found in " + config().string() +
                           " (no changes made).\nRestart Trovane before reloading any other config changes.\n");
  EXPECT_EQ(slurp(config()), migrated);
}

TEST_F(MeshMigrateConfig, RefusesWhatItCannotRewriteAndChangesNothing) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string edge =
      "version = 1\n\n[general]\nlog_level = \"info\"\n\n[dns.rules.default]\nto = [\"1.1.1.1:53\"]\n\n[proxy]\n\n"
      "[mesh]\nenabled = true\nnode_name = \"e1\"\nroles = [\"edge\"]\njoin = [\"https://control.example:8088\"]\n"
      "join_token = \"legacy-secret\"\n";
  // Cases: a multi-line triple-quoted token, an edge configuration, and an unsupported version.
  const Case cases[] = {
      {with_token_line("join_token = \"\"\"legacy\nsecret\"\"\""),
       config().string() +
           " contains a non-empty mesh.join_token, but its TOML representation cannot be migrated safely by this "
           "command. Rewrite it as a single-line quoted string and retry; no files were changed."},
      {edge, "migrating an edge first-join token requires a binary built with mesh-client"},
      {"version = 2\n", "refusing to migrate invalid/currently unsupported config " + config().string() + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    spit(config(), c.text);
    auto r = migrate();
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    // starts_with because the version error goes on with details after the colon.
    EXPECT_TRUE(r.err.starts_with(c.error)) << r.err;
    // On every refusal the file must still hold exactly the text written before the run.
    EXPECT_EQ(slurp(config()), c.text);
  }
}

}  // namespace
}  // namespace trovane::testing
