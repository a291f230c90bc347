/*
 * Implements `mesh init-server`, which sets up one node that acts as both control and relay.
 * `run_mesh_init_server` resolves paths, checks the address pool and the public endpoint, makes
 * the admin and join tokens, plans TLS material and encodes a bootstrap join code. It then renders
 * the TOML config with `render_init_server_config` and checks it as `start` would. With
 * `print_fragment` it only prints the config and secrets. Otherwise it preflights every target,
 * writes the TLS files, the token and the config in that order, puts back a replaced token if the
 * config write fails, and prints a report built from the written files.
 */
#include "cli/mesh_commands/server/init_server.hpp"

#include <limits>
#include <vector>

#include <fmt/format.h>

#include "admin/admin_token.hpp"
#include "app/start_config_check.hpp"
#include "cli/mesh_commands/operator_files.hpp"
#include "cli/mesh_commands/server/public_endpoint.hpp"
#include "cli/mesh_commands/server/tls_material.hpp"
#include "commons/storage/managed_file.hpp"
#include "commons/storage/path_text.hpp"
#include "formats/toml/string_writer.hpp"
#include "mesh/identity/join_code.hpp"

namespace trovane::cli::mesh_commands::server {

namespace fs = std::filesystem;
using commons::storage::display_path;
using commons::storage::FileSecrecy;
using formats::toml::basic_string;

namespace {

// One output file. `label` names its row in the report and in error text, and `secrecy` selects
// the permissions it is written with.
struct PlannedFile {
  std::string_view label;
  fs::path path;
  std::string content;
  FileSecrecy secrecy = FileSecrecy::Ordinary;
};

std::string path_text(const fs::path& path) { return display_path(path); }

void print_row(std::string& out, std::string_view label, const fs::path& path) {
  out += fmt::format("  {:<18} {}\n", label, path_text(path));
}

std::string render_report(const fs::path& state_dir, const fs::path& config_path, const fs::path& token_path,
                          std::uint16_t admin_port, const std::vector<PlannedFile>& written, const TlsPlan& tls,
                          std::string_view join_code) {
  std::string out = "Mesh control+relay initialized.\n\n";
  out += fmt::format("state_dir: {}\n\nFiles written:\n", path_text(state_dir));
  // Listed in the order operators look for them, not the order they were written in.
  for (std::string_view label : {"config", "admin_token", "control_tls_cert", "control_tls_key", "relay_tls_cert",
                                 "relay_tls_key"}) {
    // Each label is matched against the written files. Labels with no file, such as TLS labels
    // when external certificates are used, print nothing.
    for (const auto& file : written) {
      if (file.label == label) print_row(out, label, file.path);
    }
  }
  if (tls.external) {
    out += "\nExternal TLS inputs (not modified):\n";
    print_row(out, "tls_cert", tls.control_cert);
    print_row(out, "tls_key", tls.control_key);
  }
  out += fmt::format("\nBootstrap join-code (one-shot, share via secure channel only):\n  {}\n\n", join_code);
  // Paths are shell-quoted so that the suggested commands can be pasted even when a directory
  // contains spaces.
  const std::string state = shell_quote(path_text(state_dir));
  const std::string token = shell_quote(path_text(token_path));
  out += "Next steps:\n";
  out += fmt::format("  Start daemon:        trovane --config {} --state-dir {} start\n",
                     shell_quote(path_text(config_path)), state);
  out += fmt::format(
      "  Issue more codes:    trovane --state-dir {} mesh issue-join --label <name> --admin-port {} "
      "--admin-token-file {}\n",
      state, admin_port, token);
  out += fmt::format("  Check status:        trovane --state-dir {} mesh status --admin-port {} --admin-token-file {}\n",
                     state, admin_port, token);
  out +=
      "\nWARNING: join-code is a bearer secret. After the first edge joins successfully, remove the bootstrap "
      "[[mesh.control.join_tokens]] entry from the config or replace it with dynamic issue-join tokens.\n";
  return out;
}

std::string render_fragment(std::string_view config_text, std::string_view admin_token, std::string_view join_code) {
  std::string out(config_text);
  out += "\n";
  out += fmt::format("admin_raw_token: {}\n", admin_token);
  out += fmt::format("join_code: {}\n", join_code);
  out +=
      "WARNING: join-code and static bootstrap token are bearer secrets. Static tokens are TOML + restart managed; "
      "use 'trovane mesh issue-join', 'trovane mesh tokens', and 'trovane mesh token revoke' for online-managed "
      "dynamic tokens.\n";
  out +=
      "WARNING: after first edge join succeeds, remove the bootstrap [[mesh.control.join_tokens]] entry from control "
      "config or replace it with dynamic issue-join tokens.\n";
  return out;
}

std::expected<void, std::string> print_all(std::FILE* out, std::string_view text) {
  // A short write or a failed flush both count as failure, so a closed or full stdout is reported
  // rather than silently losing secrets that were printed once.
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
    return std::unexpected(std::string("failed to write to standard output"));
  }
  return {};
}

// The configuration is judged as `start` will judge it, leaving out only what needs the files
// this run is about to write (TLS inputs, managed-state preflight).
std::expected<void, std::string> check_rendered_config(std::string_view text) {
  // Default capability options are used, and a refusal is prefixed so that the operator can tell
  // it concerns generated text, not their own file.
  auto checked = app::check_start_config(text, config::CapabilityOptions{});
  if (!checked) return std::unexpected(fmt::format("generated configuration was refused: {}", checked.error()));
  // Sniff and hijack validation is run as a separate step after the start check and gets its own
  // message prefix.
  if (auto e = config::validate_sniff_and_hijack(checked->effective.config)) {
    return std::unexpected(fmt::format("generated configuration was refused: Config validation failed: {}", *e));
  }
  return {};
}

std::string written_list(const std::vector<PlannedFile>& files, std::size_t count) {
  std::string out;
  // Lists the first `count` files in write order. For count 2 the result is "cert1, key1", which
  // names exactly the files that reached disk before the failing one.
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += path_text(files[i].path);
  }
  return out;
}

}  // namespace

std::string toml_path_value(bool external, const fs::path& config_dir, const fs::path& path) {
  if (!external) {
    // Both paths are normalized lexically, with no filesystem access, so "a/./b" and "a/b" compare
    // as equal.
    const fs::path dir = config_dir.lexically_normal();
    const fs::path file = path.lexically_normal();
    std::string prefix = dir.native();
    // A trailing slash is required so that a config dir "/etc/t" does not claim "/etc/tx/c.pem" as
    // being inside it.
    if (!prefix.ends_with('/')) prefix.push_back('/');
    // Example: config dir "/etc/t" and path "/etc/t/tls/c.pem" give "tls/c.pem". The dir itself is
    // never turned into "" because the file must be strictly longer than the prefix.
    if (file.native().size() > prefix.size() && file.native().starts_with(prefix)) {
      return basic_string(file.native().substr(prefix.size()));
    }
  }
  // External TLS inputs and paths outside the config dir are written exactly as given, without
  // normalization.
  return basic_string(path.native());
}

std::string render_init_server_config(const MeshInitServerCommand& command, const InitServerConfigValues& v) {
  // Every TLS path goes through the same rule, so control and relay files are written as relative
  // or absolute paths under the same conditions.
  auto tls_path = [&](const fs::path& path) { return toml_path_value(v.external_tls, v.config_dir, path); };
  std::string out;
  out += "# Generated by `trovane mesh init-server`.\n";
  out += "# This file contains a static bootstrap join token. Keep it readable only by the Trovane operator.\n";
  out += "\n";
  out += "version = 1\n";
  out += "\n[general]\nlog_level = \"info\"\n";
  out += "\n[listeners.dns]\nenabled = false\nbind_addr = \"127.0.0.1:1053\"\n";
  out += "\n[listeners.proxy]\n";
  // Admin is bound to loopback only, on the requested port, with the same port reused in the
  // report's next-step commands.
  out += fmt::format("\n[listeners.admin]\nenabled = true\nbind_addr = \"127.0.0.1:{}\"\n", command.admin_port);
  out += "\n[dns]\n";
  out += "\n[dns.rules.default]\nto = [\"1.1.1.1:53\"]\n";
  out += "\n[proxy]\n";
  out += "\n[admin]\nrequest_body_limit_bytes = 65536\nrate_limit_per_minute = 120\nmax_join_code_ttl_secs = 604800\n";
  // Only the admin token's hash goes into the config. The raw token lives in the token file or in
  // the printed fragment.
  out += fmt::format("\n[admin.auth]\nmode = \"bearer\"\ntoken_hash = {}\n", basic_string(v.token_hash));
  out += fmt::format(
      "\n[mesh]\nenabled = true\nnode_name = {}\nroles = [\"control\", \"relay\"]\ndomain = \"trovane.mesh\"\n"
      "address_pool = {}\nauto_route = true\n",
      basic_string(command.node_name), basic_string(v.address_pool));
  out += fmt::format("\n[mesh.control]\nlisten = \"0.0.0.0:{}\"\n", kControlPort);
  // The bootstrap token is single-use, limited to the edge role and expires at the same time as
  // the join code that carries it.
  out += fmt::format(
      "\n[[mesh.control.join_tokens]]\ntoken = {}\nreusable = false\nmax_uses = 1\nexpires_at_unix_seconds = {}\n"
      "bind_roles = [\"edge\"]\n",
      basic_string(v.join_token), v.expires_at_unix_seconds);
  out +=
      "\n# Relative cert_path/key_path values (here and in [mesh.relay.tls]) are resolved against\n"
      "# this file's directory; use absolute paths if this file moves away from the certificates.\n";
  out += fmt::format("[mesh.control.tls]\ncert_path = {}\nkey_path = {}\n", tls_path(v.control_cert),
                     tls_path(v.control_key));
  out += fmt::format(
      "\n[mesh.relay]\nlisten = \"0.0.0.0:{}\"\nid = {}\npublic_endpoint = {}\nmax_conns_per_node = 16\n"
      "idle_timeout_secs = 600\n",
      kRelayPort, basic_string(command.relay_id), basic_string(v.relay_endpoint));
  out += fmt::format("\n[mesh.relay.tls]\ncert_path = {}\nkey_path = {}\n", tls_path(v.relay_cert),
                     tls_path(v.relay_key));
  out += "\n[mesh.wireguard]\nmtu = 1280\nmax_peer_tunnels = 256\n";
  return out;
}

std::expected<void, std::string> run_mesh_init_server(const MeshInitServerCommand& command,
                                                      const std::optional<std::string>& config_option,
                                                      const fs::path& state_dir, std::FILE* out, std::FILE* err) {
  // Resolves the config and state paths. The config path is dereferenced as soon as the resolution
  // succeeds.
  auto paths = resolve_mesh_storage_paths(config_option, state_dir);
  if (!paths) return std::unexpected(paths.error());
  const fs::path config_path = *paths->config_path;

  // By default the token file goes in the state dir. `--admin-token-file` replaces that default
  // with a path resolved as the CLI resolves paths.
  fs::path token_path = paths->state_dir / commons::storage::kAdminTokenFileName;
  if (command.admin_token_file) {
    auto resolved = resolve_cli_path(command.admin_token_file->native());
    if (!resolved) return std::unexpected(resolved.error());
    token_path = std::move(*resolved);
  }

  const std::string pool = command.address_pool.value_or(std::string(kDefaultAddressPool));
  if (auto parsed = mesh::identity::parse_canonical_ipv4_cidr(pool, "address_pool"); !parsed) {
    // A pool that is not a canonical IPv4 CIDR is reported through a JoinCodeError of kind
    // InvalidField, so its text follows that type's `message()`.
    return std::unexpected(mesh::identity::JoinCodeError{mesh::identity::JoinCodeError::Kind::InvalidField, parsed.error()}.message());
  }
  warn_address_pool_local_ip(pool, err);

  auto host = validate_public_endpoint(command.public_endpoint);
  if (!host) return std::unexpected(host.error());
  // IPv6 hosts are bracketed so that the ":port" suffix in the URL and in the relay endpoint can
  // be parsed.
  const std::string bracketed = bracket_ipv6_host(*host);
  const std::string control_url = fmt::format("https://{}:{}", bracketed, kControlPort);
  const std::string relay_endpoint = fmt::format("{}:{}", bracketed, kRelayPort);

  auto now = unix_now_secs();
  if (!now) return std::unexpected(now.error());
  // The add saturates. When `now` plus the lifetime would pass the u64 maximum, the expiry is set
  // to that maximum rather than wrapping to a time in the past.
  const std::uint64_t expires = *now > std::numeric_limits<std::uint64_t>::max() - kBootstrapTokenLifetimeSecs
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : *now + kBootstrapTokenLifetimeSecs;

  const admin::AdminToken admin_token = admin::generate_admin_token();

  std::string join_token;
  if (command.join_token) {
    // Only the byte length of a supplied token is checked. Without `--join-token` a generated
    // token is used.
    if (command.join_token->size() < kMinJoinTokenBytes) {
      return std::unexpected(std::string("--join-token must be at least 32 bytes"));
    }
    join_token = *command.join_token;
  } else {
    join_token = mesh::identity::generate_join_token();
  }

  auto tls = plan_tls_material(command, *paths, *host);
  if (!tls) return std::unexpected(tls.error());

  mesh::identity::JoinCodePayload payload;
  payload.v = 1;
  payload.control = control_url;
  payload.token = join_token;
  payload.token_id = mesh::identity::generate_join_token_id();
  payload.roles = {"edge"};
  payload.domain = std::string(kMeshDomain);
  payload.address_pool = pool;
  payload.wireguard_mtu = kJoinCodeWireguardMtu;
  // Any trust mode other than Pin is encoded as Webpki. The pins are copied whatever the mode.
  payload.trust.mode = tls->trust == TrustMode::Pin ? mesh::identity::JoinCodeTrustMode::Pin : mesh::identity::JoinCodeTrustMode::Webpki;
  payload.trust.control_cert_sha256 = tls->control_pin;
  payload.trust.relay_cert_sha256 = tls->relay_pin;
  payload.relay_hint = mesh::identity::JoinCodeRelayHint{command.relay_id, relay_endpoint};
  payload.expires_at_unix_seconds = expires;
  auto join_code = mesh::identity::encode_join_code(std::move(payload));
  if (!join_code) return std::unexpected(join_code.error().message());

  InitServerConfigValues values;
  values.config_dir = paths->config_dir;
  values.address_pool = pool;
  values.token_hash = admin::format_blake3_token_hash(admin_token.hash);
  values.join_token = join_token;
  values.expires_at_unix_seconds = expires;
  values.relay_endpoint = relay_endpoint;
  values.control_cert = tls->control_cert;
  values.control_key = tls->control_key;
  values.relay_cert = tls->relay_cert;
  values.relay_key = tls->relay_key;
  values.external_tls = tls->external;
  const std::string config_text = render_init_server_config(command, values);
  // The config is checked before anything is written, so a refused config leaves no files behind.
  if (auto checked = check_rendered_config(config_text); !checked) return std::unexpected(checked.error());

  // Fragment mode writes no files and runs no preflight, so the secrets exist only in this output.
  if (command.print_fragment) return print_all(out, render_fragment(config_text, admin_token.token, *join_code));

  // Written in this order so that a failure part way never leaves a configuration behind whose
  // token hash no token file matches: the configuration, which carries the hash and the
  // bootstrap token, goes last. Secrets are 0600 and ours even over a readable file.
  std::vector<PlannedFile> files;
  for (const auto& pair : tls->generated) {
    // Generated pairs are told apart by file name. A cert named `kControlCertFileName` is the
    // control pair, and any other cert is treated as relay.
    const bool control = pair.cert_path.filename() == commons::storage::kControlCertFileName;
    files.push_back({control ? "control_tls_cert" : "relay_tls_cert", pair.cert_path, pair.cert_pem});
    files.push_back({control ? "control_tls_key" : "relay_tls_key", pair.key_path, pair.key_pem, FileSecrecy::Secret});
  }
  files.push_back({"admin_token", token_path, admin_token.token, FileSecrecy::Secret});
  files.push_back({"config", config_path, config_text, FileSecrecy::Secret});

  // Every target is checked before the first write.
  const bool replace = command.force;
  // Preflight covers the config, the token and the generated TLS targets. External TLS inputs are
  // not checked because they are never written.
  for (const fs::path& target : {config_path, token_path}) {
    if (auto ok = preflight_managed_file(target, replace); !ok) return std::unexpected(ok.error());
  }
  for (const auto& pair : tls->generated) {
    for (const fs::path& target : {pair.cert_path, pair.key_path}) {
      if (auto ok = preflight_managed_file(target, replace); !ok) return std::unexpected(ok.error());
    }
  }

  // A replaced token file is put back when the configuration that would match the new one
  // cannot be written, so the old configuration keeps a token that opens it.
  std::optional<std::string> previous_token;
  if (replace) {
    // A token file that cannot be read leaves `previous_token` empty, and then nothing is put back
    // on a later config failure.
    if (auto old = commons::storage::read_managed_file_bytes(token_path)) previous_token = std::move(*old);
  }

  // Writes follow the order of `files`, and the first failure stops the loop. Files already
  // written stay on disk and are named in the error.
  for (std::size_t i = 0; i < files.size(); ++i) {
    const PlannedFile& file = files[i];
    auto written = write_managed_text_file(file.path, file.content, replace, file.secrecy);
    if (written) continue;
    std::string text = written.error();
    if (i > 0) text += fmt::format("; already written: {}", written_list(files, i));
    // The token is put back only when the config itself is the write that failed. Earlier failures
    // happen before the token is written.
    if (file.label == "config" && previous_token) {
      auto restored = write_managed_text_file(token_path, *previous_token, true, FileSecrecy::Secret);
      text += restored ? fmt::format("; the previous {} was put back", path_text(token_path))
                       : fmt::format("; the previous {} could not be put back: {}", path_text(token_path),
                                     restored.error());
    }
    return std::unexpected(text);
  }

  // The report is printed only after every file has been written, and it uses the files in `files`
  // to list what was written.
  return print_all(out, render_report(state_dir, config_path, token_path, command.admin_port, files, *tls, *join_code));
}

}  // namespace trovane::cli::mesh_commands::server
