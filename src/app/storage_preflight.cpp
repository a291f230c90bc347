/*
 * Validates an instance's file layout before any state is opened. preflight_managed_state first
 * runs check_log_file_conflicts, which compares the resolved log file with the config file, each
 * fixed state file and the mesh paths the configuration names. The comparison uses device and
 * inode and also the normalised path. When the config and state directories differ and mesh is
 * enabled, it then looks for mesh state left beside the configuration and fails with one line per
 * leftover. check_mesh_tls_input_files opens the TLS inputs, and warn_legacy_join_token only logs.
 */
#include "app/storage_preflight.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fmt/format.h>
#include <optional>
#include <utility>
#include <vector>

#include "app/log_targets.hpp"
#include "commons/os_error.hpp"
#include "commons/storage/config_input_file.hpp"
#include "commons/storage/managed_file.hpp"
#include "commons/storage/path_text.hpp"
#include "commons/unicode.hpp"
#include "commons/storage/storage_paths.hpp"
#include "commons/utf8.hpp"
#include "runtime/log/log.hpp"

namespace trovane::app {

namespace fs = std::filesystem;
using commons::storage::display_path;
using commons::storage::normalize_path_for_comparison;
namespace names = commons::storage;
using commons::storage::open_config_input_file;

namespace {

// Mesh counts as enabled only when the section is present and its enabled flag is set; every mesh
// check below starts from this.
bool mesh_enabled(const config::Config& config) { return config.mesh && config.mesh->enabled; }

std::string state_dir_text(const StoragePaths& paths) { return display_path(paths.state_dir); }

struct LegacyStateCandidate {
  std::string_view label;
  std::string_view file_name;
};

// Cheap comparisons come first: identical native text, then lexically normal forms ("a/./b" equals
// "a/b"). Canonical paths follow links but need both paths to exist; if either lookup fails, the
// directories count as different.
bool same_directory(const fs::path& a, const fs::path& b) {
  if (a.native() == b.native()) return true;
  if (a.lexically_normal() == b.lexically_normal()) return true;
  std::error_code ea, eb;
  fs::path ca = fs::canonical(a, ea);
  fs::path cb = fs::canonical(b, eb);
  return !ea && !eb && ca == cb;
}

// The log file as every other file is compared with it: its identity on disk (when it exists)
// and its normalised path, each looked up once however many files it is compared with.
struct LogFileIdentity {
  fs::path path;
  std::optional<std::pair<dev_t, ino_t>> inode;
  fs::path normalized;
};

LogFileIdentity identify_log_file(fs::path path) {
  LogFileIdentity log{std::move(path), std::nullopt, {}};
  struct stat st {};
  // A log file that does not exist yet has no inode, so only the path comparison can catch a
  // conflict with it.
  if (::stat(log.path.c_str(), &st) == 0) log.inode = std::pair(st.st_dev, st.st_ino);
  log.normalized = normalize_path_for_comparison(log.path);
  return log;
}

std::expected<void, std::string> check_same_file(const LogFileIdentity& log,
                                                 const std::expected<fs::path, StoragePathError>& other,
                                                 std::string_view label) {
  // A path that could not be resolved fails the check with its label, e.g.
  // "mesh.identity_key_path: <message>", instead of being skipped.
  if (!other) return std::unexpected(fmt::format("{}: {}", label, other.error().message()));
  struct stat b {};
  bool conflict = false;
  // Equal device and inode catch the same file reached through a link or a differently written
  // path; this applies only when both files exist.
  if (log.inode && ::stat(other->c_str(), &b) == 0) {
    conflict = log.inode->first == b.st_dev && log.inode->second == b.st_ino;
  }
  // Otherwise the normalised paths decide, which also covers files not yet created.
  if (!conflict) conflict = log.normalized.native() == normalize_path_for_comparison(*other).native();
  if (!conflict) return {};
  return std::unexpected(
      fmt::format("general.log_file: {} conflicts with {}: {}", display_path(log.path), label, display_path(*other)));
}

}  // namespace

std::expected<void, std::string> check_log_file_conflicts(const config::Config& config, const StoragePaths& paths) {
  // Without general.log_file the default log file name is used, resolved against the state
  // directory like a configured value.
  const std::string log_text = config.general.log_file ? *config.general.log_file : std::string(names::kLogFileName);
  auto log_file = commons::storage::resolve_state_relative_path(paths.state_dir, log_text);
  if (!log_file) return std::unexpected(fmt::format("general.log_file: {}", log_file.error().message()));

  const LogFileIdentity log = identify_log_file(std::move(*log_file));
  auto check = [&](const std::expected<fs::path, StoragePathError>& other, std::string_view label) {
    return check_same_file(log, other, label);
  };
  // Without config_path there is no configuration file to compare the log file with.
  if (paths.config_path) {
    if (auto r = check(*paths.config_path, "config file"); !r) return r;
  }
  // Each fixed name is checked under the state directory and labelled with that name. A log file
  // that lands on the control store is therefore reported against the control store's file name.
  for (std::string_view name : {names::kConfigFileName, names::kAdminTokenFileName, names::kFakeIpStoreFileName,
                                names::kIdentityFileName, names::kEdgeStateFileName,
                                names::kPendingJoinTokenFileName, names::kControlStoreFileName,
                                names::kControlCertFileName, names::kControlKeyFileName,
                                names::kRelayCertFileName, names::kRelayKeyFileName,
                                names::kSystemSettingsStateFileName, names::kSystemSettingsLockFileName}) {
    if (auto r = check(paths.state_dir / name, name); !r) return r;
  }
  // Identity key and control state paths resolve against the state directory; TLS certificate and
  // key paths go through resolve_config_relative_path with the whole StoragePaths.
  if (!mesh_enabled(config)) return {};
  const config::MeshConfig& mesh = *config.mesh;
  if (mesh.identity_key_path) {
    auto r = check(commons::storage::resolve_state_relative_path(paths.state_dir, *mesh.identity_key_path), "mesh.identity_key_path");
    if (!r) return r;
  }
  if (mesh.control && mesh.control->state_path) {
    auto r = check(commons::storage::resolve_state_relative_path(paths.state_dir, *mesh.control->state_path), "mesh.control.state_path");
    if (!r) return r;
  }
  if (mesh.control && mesh.control->tls) {
    if (auto r = check(commons::storage::resolve_config_relative_path(paths, mesh.control->tls->cert_path), "mesh.control.tls.cert_path"); !r) {
      return r;
    }
    if (auto r = check(commons::storage::resolve_config_relative_path(paths, mesh.control->tls->key_path), "mesh.control.tls.key_path"); !r) {
      return r;
    }
  }
  if (mesh.relay && mesh.relay->tls) {
    if (auto r = check(commons::storage::resolve_config_relative_path(paths, mesh.relay->tls->cert_path), "mesh.relay.tls.cert_path"); !r) {
      return r;
    }
    if (auto r = check(commons::storage::resolve_config_relative_path(paths, mesh.relay->tls->key_path), "mesh.relay.tls.key_path"); !r) {
      return r;
    }
  }
  return {};
}

std::expected<bool, CoreError> inspect_legacy_state(const fs::path& path) {
  struct stat st {};
  // lstat rather than stat, so a dangling symbolic link counts as existing instead of reading as
  // ENOENT.
  if (::lstat(path.c_str(), &st) == 0) return true;
  // errno is saved at once; only ENOENT means absent, and any other error (e.g. EACCES) stops
  // start-up.
  const int err = errno;
  if (err == ENOENT) return false;
  return std::unexpected(CoreError(CoreError::Kind::ServiceStart,
                                   fmt::format("failed to inspect possible legacy state {}: {}", display_path(path),
                                               commons::os_error_text(err))));
}

std::expected<void, CoreError> preflight_managed_state(const config::Config& config, const StoragePaths& paths) {
  // A log conflict becomes a ConfigValidation error, while the layout problems below are
  // ServiceStart errors.
  if (auto conflicts = check_log_file_conflicts(config, paths); !conflicts) {
    return std::unexpected(CoreError(CoreError::Kind::ConfigValidation, conflicts.error()));
  }
  // When config and state share a directory, the files beside the configuration are the state
  // itself, so nothing counts as legacy.
  if (same_directory(paths.config_dir, paths.state_dir)) return {};
  if (!mesh_enabled(config)) return {};

  const config::MeshConfig& mesh = *config.mesh;
  std::vector<LegacyStateCandidate> candidates;
  // The default identity file is a candidate only when no identity_key_path is configured.
  if (!mesh.identity_key_path) candidates.push_back({"mesh identity", names::kIdentityFileName});
  candidates.push_back({"mesh edge state", names::kEdgeStateFileName});
  candidates.push_back({"mesh pending join token", names::kPendingJoinTokenFileName});
  bool control_role = false;
  for (const auto& role : mesh.roles) control_role = control_role || role == "control";
  // The control database is a candidate only for an instance with the "control" role, a control
  // section and no state_path of its own.
  if (control_role && mesh.control && !mesh.control->state_path) {
    candidates.push_back({"mesh control database", names::kControlStoreFileName});
  }

  std::vector<std::string> lines;
  // Every candidate is inspected before failing, so one error lists all leftovers. A candidate
  // absent from the config directory is skipped whatever the state directory holds, and an
  // inspection error aborts at once.
  for (const auto& candidate : candidates) {
    const fs::path legacy = paths.config_dir / candidate.file_name;
    const fs::path state = paths.state_dir / candidate.file_name;
    auto legacy_exists = inspect_legacy_state(legacy);
    if (!legacy_exists) return std::unexpected(legacy_exists.error());
    if (!*legacy_exists) continue;
    auto state_exists = inspect_legacy_state(state);
    if (!state_exists) return std::unexpected(state_exists.error());
    // Each line says whether the state directory already holds a copy, which makes the split
    // ambiguous.
    lines.push_back(fmt::format("  - {}: legacy={} ; state={} ({})", candidate.label, display_path(legacy), display_path(state),
                                *state_exists ? "the new path also exists (ambiguous split state)" : "the new path is missing"));
  }
  if (lines.empty()) return {};
  return std::unexpected(CoreError(
      CoreError::Kind::ServiceStart,
      fmt::format("LegacyStateLayoutDetected: managed state still exists beside the config while this instance uses "
                  "state_dir {}:\n{}\nStartup stopped before Core created or opened identity/database state. Stop all "
                  "Trovane processes, then either use the legacy directory as --state-dir, or move each listed artifact "
                  "to its exact state path and archive/remove the legacy copy. Do not keep both copies.",
                  state_dir_text(paths), fmt::join(lines, "\n"))));
}

std::expected<void, std::string> check_mesh_tls_input_files(const config::Config& config, const StoragePaths& paths) {
  if (!mesh_enabled(config)) return {};
  const config::MeshConfig& mesh = *config.mesh;
  // Each TLS input is opened through open_config_input_file with its key name as label. Success is
  // only checked and the result dropped; on failure only the error's message is kept.
  auto open = [&](const std::string& text, std::string_view label) -> std::expected<void, std::string> {
    auto r = open_config_input_file(paths, text, label);
    if (!r) return std::unexpected(r.error().message());
    return {};
  };
  if (mesh.control && mesh.control->tls) {
    if (auto r = open(mesh.control->tls->cert_path, "mesh.control.tls.cert_path"); !r) return r;
    if (auto r = open(mesh.control->tls->key_path, "mesh.control.tls.key_path"); !r) return r;
  }
  if (mesh.relay && mesh.relay->tls) {
    if (auto r = open(mesh.relay->tls->cert_path, "mesh.relay.tls.cert_path"); !r) return r;
    if (auto r = open(mesh.relay->tls->key_path, "mesh.relay.tls.key_path"); !r) return r;
  }
  return {};
}

void warn_legacy_join_token(const config::Config& config, const StoragePaths& paths) {
  // A missing mesh section or join token, or a token of only whitespace, logs nothing; unlike the
  // other checks, mesh.enabled is not consulted.
  if (!config.mesh || !config.mesh->join_token) return;
  const std::string& token = *config.mesh->join_token;
  if (commons::unicode_trim(token).empty()) return;
  namespace log = runtime::log;
  const fs::path pending = paths.state_dir / names::kPendingJoinTokenFileName;
  // With a config file path the operator is told to run the migrate command. Without one the
  // configuration is host-provided and the staging steps are named instead. Both warnings record
  // the pending token path.
  if (paths.config_path) {
    log::warn(kCoreStorageTarget,
              "Legacy raw mesh.join_token remains in config. The runtime will use it only as a first-join fallback and "
              "will not rewrite user config. Stop Trovane and run `trovane mesh migrate-config` with the same --config "
              "and --state-dir, then restart.",
              {{"event_kind", "mesh_legacy_join_token"},
               {"owner", "core_storage"},
               {"operation", "validate_mesh_join_token_storage"},
               {"failure_class", "legacy_secret_storage"},
               {"config_path", *paths.config_path},
               {"state_dir", paths.state_dir},
               {"pending_token_path", pending}});
  } else {
    log::warn(kCoreStorageTarget,
              "Legacy raw mesh.join_token remains in the host-provided config. The runtime will use it only as a "
              "first-join fallback and cannot rewrite host-owned config. Stage the token in managed pending state, "
              "persist a config with join_token cleared, then restart.",
              {{"event_kind", "mesh_legacy_join_token"},
               {"owner", "core_storage"},
               {"operation", "validate_mesh_join_token_storage"},
               {"failure_class", "legacy_secret_storage"},
               {"state_dir", paths.state_dir},
               {"pending_token_path", pending}});
  }
}

}  // namespace trovane::app
