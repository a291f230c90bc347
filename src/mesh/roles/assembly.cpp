/*
 * Turns the mesh section of the configuration into running mesh roles. When mesh is absent or
 * disabled, the result is an empty optional rather than an error. Otherwise it resolves the
 * identity path, loads or creates the node identity, and parses the address pool. It then fills
 * MeshServerSettings from the control, ACL, relay, STUN and pacing settings before handing them to
 * build_mesh_roles. Each failure on the way is returned as a CoreError, and nothing is built until
 * all parsing succeeds.
 */
#include "mesh/roles/assembly.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "commons/crypto/secure.hpp"
#include "commons/net/ip_address.hpp"
#include "commons/storage/config_input_file.hpp"
#include "commons/storage/managed_file.hpp"
#include "commons/storage/path_text.hpp"
#include "commons/storage/storage_paths.hpp"
#include "mesh/acl/acl_compiler.hpp"
#include "mesh/roles/log_targets.hpp"
#include "mesh/store/open_store.hpp"
#include "runtime/log/log.hpp"

namespace trovane::mesh::roles {

namespace {

namespace fs = std::filesystem;
using commons::storage::CoreError;

// Every failure from role assembly is reported as the ServiceStart kind carrying the given text.
std::unexpected<CoreError> service_start(std::string text) {
  return std::unexpected(CoreError(CoreError::Kind::ServiceStart, std::move(text)));
}

std::expected<fs::path, CoreError> state_path(const commons::storage::StoragePaths& paths,
                                              const std::optional<std::string>& configured, std::string_view fallback) {
  // An unset path falls back to the given file name inside the state directory; a configured one
  // is resolved relative to that directory, and a failure there is reported as a
  // StoragePathResolution error.
  if (!configured) return paths.state_dir / fallback;
  auto resolved = commons::storage::resolve_state_relative_path(paths.state_dir, *configured);
  if (!resolved) return std::unexpected(CoreError(CoreError::Kind::StoragePathResolution, resolved.error().message()));
  return *resolved;
}

// Loads the identity, creating the key file once when there is none. A file another process
// created first is loaded, never replaced.
std::expected<std::shared_ptr<const identity::NodeIdentity>, CoreError> load_or_create_identity(const fs::path& path) {
  auto fail = [&](const std::string& cause) {
    return service_start(fmt::format("mesh identity init at {} failed: {}", path.string(), cause));
  };
  auto loaded = identity::load_node_identity(path);
  if (loaded) return *loaded;
  // Only NotFound leads to creating a key; any other load error, such as an unreadable file, is
  // fatal so an existing identity is never overwritten.
  if (loaded.error().kind != identity::IdentityLoadError::Kind::NotFound) return fail(loaded.error().message());

  auto seed = commons::crypto::random_array<identity::kNodeIdentitySeedBytes>();
  // The seed is written as a secret file; if another process created the file first, the write
  // fails with AlreadyExists.
  auto written = commons::storage::write_managed_file_atomic(
      path, std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()), false,
      commons::storage::FileSecrecy::Secret);
  if (written) {
    auto identity = identity::derive_node_identity(seed);
    // The seed is wiped on both the success and the failure path once it is no longer needed.
    commons::crypto::secure_wipe(seed);
    return identity;
  }
  commons::crypto::secure_wipe(seed);
  if (written.error().kind() != commons::storage::ManagedFileError::Kind::AlreadyExists) {
    return fail(written.error().message());
  }
  // Lost the creation race: the identity the other process wrote is loaded instead.
  auto again = identity::load_node_identity(path);
  if (!again) return fail(again.error().message());
  return *again;
}

std::expected<commons::net::SocketAddress, CoreError> listen_address(std::string_view key, const std::string& text) {
  auto parsed = commons::net::parse_socket_address(text);
  // The error names the config key and the rejected text so the operator can find the bad entry.
  if (!parsed) return service_start(fmt::format("{} '{}' parse failed: invalid socket address syntax", key, text));
  return *parsed;
}

std::expected<std::optional<TlsPaths>, CoreError> tls_paths(const commons::storage::StoragePaths& paths,
                                                                std::string_view role,
                                                                const std::optional<config::MeshTlsConfig>& tls) {
  // No TLS section is a success with no paths, not an error.
  if (!tls) return std::nullopt;
  auto cert =
      commons::storage::open_config_input_file(paths, tls->cert_path, fmt::format("mesh.{}.tls.cert_path", role));
  if (!cert) return std::unexpected(cert.error());
  auto key = commons::storage::open_config_input_file(paths, tls->key_path, fmt::format("mesh.{}.tls.key_path", role));
  if (!key) return std::unexpected(key.error());
  return TlsPaths{std::move(*cert), std::move(*key)};
}

}  // namespace

std::expected<Ipv4Network, std::string> parse_address_pool(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::unexpected(std::string("missing prefix length"));
  auto address = commons::net::parse_ipv4(text.substr(0, slash));
  if (!address) return std::unexpected(std::string("invalid IP address syntax"));
  std::string_view digits = text.substr(slash + 1);
  unsigned prefix = 0;
  bool ok = !digits.empty() && digits.size() <= 2;
  for (char c : digits) {
    ok = ok && c >= '0' && c <= '9';
    // Accumulation stops at the first non-digit, but `ok` stays false, so the partial value is
    // never used.
    if (ok) prefix = prefix * 10 + static_cast<unsigned>(c - '0');
  }
  // Two digits can reach 99, so values such as 40 are rejected here.
  if (!ok || prefix > 32) return std::unexpected(std::string("invalid prefix length"));
  Ipv4Network net{*address, static_cast<std::uint8_t>(prefix)};
  // The stored address is replaced with what network() returns for the parsed address and prefix.
  net.address = net.network();
  return net;
}

std::expected<std::optional<MeshRoles>, CoreError> assemble_mesh_roles(const config::Config& config,
                                                                       const commons::storage::StoragePaths& paths,
                                                                       std::shared_ptr<runtime::Clock> clock,
                                                                       AssemblyOptions options) {
  // An empty optional means mesh does not run; the caller treats it as a success.
  if (!config.mesh || !config.mesh->enabled) return std::nullopt;
  const config::MeshConfig& mesh = *config.mesh;

  auto identity_path = state_path(paths, mesh.identity_key_path, identity::kNodeIdentityFileName);
  if (!identity_path) return std::unexpected(identity_path.error());
  auto identity = load_or_create_identity(*identity_path);
  if (!identity) return std::unexpected(identity.error());

  std::optional<Ipv4Network> pool;
  if (!mesh.address_pool.empty()) {
    auto parsed = parse_address_pool(mesh.address_pool);
    if (!parsed) {
      // The pool text and the parser's reason both appear in the error.
      return service_start(fmt::format("mesh.address_pool {} parse failed: {} (config 层已校验,此处兜底)",
                                       mesh.address_pool, parsed.error()));
    }
    pool = *parsed;
  }

  auto context = std::make_shared<MeshContext>();
  context->mesh_domain = mesh.domain;
  context->identity = *identity;
  runtime::log::info(kMeshCoreTarget, "Mesh core initialized",
                     {{"node_id", commons::crypto::node_id_hex((*identity)->node_id())},
                      {"mesh_domain", mesh.domain},
                      {"identity_source", "file"},
                      {"identity_path", identity_path->string()}});

  MeshServerSettings settings;
  settings.roles = mesh.roles;
  settings.address_pool = pool;
  if (mesh.control) {
    ControlSettings control;
    auto listen = listen_address("mesh.control.listen", mesh.control->listen);
    if (!listen) return std::unexpected(listen.error());
    control.listen = *listen;
    auto tls = tls_paths(paths, "control", mesh.control->tls);
    if (!tls) return std::unexpected(tls.error());
    control.tls = std::move(*tls);
    auto store = state_path(paths, mesh.control->state_path, store::kDefaultStoreFileName);
    if (!store) return std::unexpected(store.error());
    control.state_path = *store;
    control.join_tokens = mesh.control->join_tokens;
    control.frame_body_limit = options.control_frame_body_limit;
    settings.control = std::move(control);
  }

  // The role is matched by its exact text "control" in mesh.roles.
  const bool control_role = std::find(mesh.roles.begin(), mesh.roles.end(), "control") != mesh.roles.end();
  // ACL rules are compiled only for a control role; groups alone, without ACL rules, compile
  // nothing.
  if (control_role && !mesh.acl.empty()) {
    auto compiled = acl::compile_acl_policy(mesh.groups, mesh.acl);
    if (!compiled) return service_start("mesh.acl compile failed: " + compiled.error().message());
    // Without control settings the assembly refuses the role below; the policy has no home then.
    if (settings.control) settings.control->acl_policy = std::move(*compiled);
  }
  // A non-control node with ACL or group settings is not refused: the settings are ignored and an
  // info line is logged.
  if (!control_role && (!mesh.acl.empty() || !mesh.groups.empty())) {
    runtime::log::info(kSupervisorTarget,
                       "mesh.acl or mesh.groups configured but mesh.roles does not include control; ignoring ACL "
                       "config on non-control role");
  }

  if (mesh.relay) {
    RelaySettings relay;
    auto listen = listen_address("mesh.relay.listen", mesh.relay->listen);
    if (!listen) return std::unexpected(listen.error());
    relay.listen = *listen;
    auto tls = tls_paths(paths, "relay", mesh.relay->tls);
    if (!tls) return std::unexpected(tls.error());
    relay.tls = std::move(*tls);
    // Without an explicit id, the relay is identified by its public endpoint text.
    relay.relay_id = mesh.relay->id.value_or(mesh.relay->public_endpoint);
    relay.endpoint = {relay.relay_id, mesh.relay->public_endpoint};
    relay.max_conns_per_node = mesh.relay->max_conns_per_node;
    relay.data_queue_capacity = mesh.relay->data_queue_capacity;
    relay.data_queue_overflow_policy = mesh.relay->data_queue_overflow_policy;
    settings.relay = std::move(relay);
  }

  // STUN listening is set only when STUN is enabled; the parse result is stored as-is.
  if (mesh.direct.stun.enabled) settings.stun_listen = commons::net::parse_socket_address(mesh.direct.stun.listen);
  settings.sidecar_pacing.mode = mesh.relay_udp_sidecar_pacing.mode;
  // The rate and burst are copied only in Bandwidth mode; other modes keep the defaults that
  // MeshServerSettings already holds.
  if (mesh.relay_udp_sidecar_pacing.mode == config::RelayUdpSidecarPacingMode::Bandwidth) {
    settings.sidecar_pacing.target_bps = mesh.relay_udp_sidecar_pacing.target_bps;
    settings.sidecar_pacing.burst_bytes = mesh.relay_udp_sidecar_pacing.burst_bytes;
  }
  settings.relay_udp_sidecar_enabled = mesh.relay_udp_sidecar_enabled;

  auto built = build_mesh_roles(std::move(settings), std::move(context), std::move(clock));
  // Build failures are wrapped as ServiceStart, with the builder's message kept.
  if (!built) return service_start("mesh supervisor build failed: " + built.error().message());
  return std::move(*built);
}

}  // namespace trovane::mesh::roles
