/*
 * Turns command-line options into the ServiceSpec a daemon unit runs with. It resolves the
 * configuration and state paths as `start` does, then reads, parses and validates the
 * configuration. Next come the build-capability, TUN, managed-state and mesh TLS checks, and the
 * first failure is returned as "would fail startup validation". It then collects the database
 * files the instance will hold. Every path in the spec is made absolute lexically, database paths
 * are sorted and deduplicated, and the capability warnings are returned for print_config_warnings
 * to show.
 */
#include "cli/system/service_spec.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "app/config_loading.hpp"
#include "app/storage_preflight.hpp"
#include "commons/os_error.hpp"
#include "commons/storage/path_text.hpp"
#include "config/load_section_checks.hpp"
#include "commons/storage/storage_paths.hpp"

namespace trovane::cli::system {

namespace fs = std::filesystem;
using commons::storage::display_path;
using system_service::SystemServiceError;

namespace {

// Joined to the current directory, "." and repeated separators dropped, ".." kept; links are not
// followed and the file need not exist.
std::expected<fs::path, std::string> lexically_absolute(const fs::path& path, std::string_view operation) {
  // Every error is wrapped as a file_io SystemServiceError that names the operation and the
  // original path, and is returned as its message text.
  auto fail = [&](std::string error) {
    return std::unexpected(SystemServiceError::file_io(std::string(operation), path, std::move(error)).message());
  };
  // An empty path is rejected up front rather than silently becoming the current directory.
  if (path.empty()) return fail("cannot make an empty path absolute");
  fs::path joined = path;
  if (path.is_relative()) {
    std::error_code ec;
    // The current directory is only queried for relative paths, so absolute paths never fail on a
    // missing working directory.
    fs::path cwd = fs::current_path(ec);
    if (ec) return fail(commons::io_error_text(ec));
    joined = cwd / path;
  }
  fs::path out;
  // The loop iterates path elements, so an empty element from a trailing separator is dropped
  // along with ".". Example: with cwd /srv, "a/./b/../c/" becomes /srv/a/b/../c.
  for (const auto& part : joined) {
    if (part == "." || part.empty()) continue;
    out /= part;
  }
  return out;
}

}  // namespace

// An empty list prints nothing, including no summary line.
void print_config_warnings(const std::vector<std::string>& warnings) {
  if (warnings.empty()) return;
  for (const auto& w : warnings) fmt::print(stderr, "warning: {}\n", w);
  fmt::print(stderr,
             "warning: configuration has {} warning(s) and is not fully effective. This preflight does not load "
             "datasets or check missing tags; run trovane test --full for complete diagnostics.\n",
             warnings.size());
  // stderr is flushed explicitly so the warnings appear before the command prints further
  // progress.
  std::fflush(stderr);
}

std::expected<BuiltServiceSpec, std::string> build_service_spec(const std::optional<std::string>& config_option,
                                                                const fs::path& state_dir, const std::string& name,
                                                                const fs::path& executable) {
  // The configuration path is chosen relative to the state directory. The storage paths returned
  // hold the resolved config_path and state_dir used from here on.
  auto choice = commons::storage::resolve_config_path(config_option, state_dir);
  auto paths = commons::storage::resolve_start_storage_paths(choice, state_dir);
  if (!paths) return std::unexpected(paths.error().message());
  const fs::path config_path = *paths->config_path;

  auto text = config::read_config_file(config_path);
  if (!text) return std::unexpected(fmt::format("failed to read {}: {}", display_path(config_path), text.error().text()));
  // Prefixes every validation failure with the configuration's display path, so the user sees
  // which file would break startup.
  auto would_fail = [&](const std::string& error) {
    return std::unexpected(fmt::format("{} would fail startup validation: {}", display_path(config_path), error));
  };
  auto loaded = config::parse_and_validate_config(*text);
  if (!loaded) return would_fail(loaded.error().message());
  // The build-capability pass runs with default options. Its degradation warnings are kept and
  // returned at the end.
  auto effective = config::check_build_capabilities(std::move(loaded->config), config::CapabilityOptions{});
  if (!effective) return would_fail(effective.error());
  const config::Config& cfg = effective->config;
  // The checks run in a fixed order: TUN, then managed state, then mesh TLS input files. The first
  // failure stops the build.
  if (auto e = config::check_tun_required(cfg)) return would_fail(*e);
  if (auto preflight = app::preflight_managed_state(cfg, *paths); !preflight) return would_fail(preflight.error().message());
  if (auto tls = app::check_mesh_tls_input_files(cfg, *paths); !tls) return would_fail(tls.error());

  std::vector<fs::path> databases;
  // The fake-IP store counts as a database only when fake IP is enabled. Its path is resolved
  // relative to the state directory.
  if (cfg.dns.fake_ip.enabled) {
    auto store = commons::storage::resolve_state_relative_path(paths->state_dir, cfg.dns.fake_ip.store_path);
    if (!store) return std::unexpected(store.error().message());
    databases.push_back(*store);
  }
  // The control store counts only if mesh is enabled, has a control section and lists the
  // "control" role. Without a state_path it falls back to the default file name in the state
  // directory.
  if (cfg.mesh && cfg.mesh->enabled && cfg.mesh->control &&
      std::find(cfg.mesh->roles.begin(), cfg.mesh->roles.end(), "control") != cfg.mesh->roles.end()) {
    if (cfg.mesh->control->state_path) {
      auto store = commons::storage::resolve_state_relative_path(paths->state_dir, *cfg.mesh->control->state_path);
      if (!store) return std::unexpected(store.error().message());
      databases.push_back(*store);
    } else {
      databases.push_back(paths->state_dir / commons::storage::kControlStoreFileName);
    }
  }

  BuiltServiceSpec built;
  built.spec.name = name;
  using Slot = std::pair<fs::path*, const fs::path*>;
  // Each slot pairs a spec field with its source path, so the executable, config path and state
  // directory go through the same absolutizing step. The first failure aborts the build.
  for (auto [target, source] : {Slot{&built.spec.executable, &executable}, Slot{&built.spec.config_path, &config_path},
                                Slot{&built.spec.state_dir, &paths->state_dir}}) {
    auto absolute = lexically_absolute(*source, "resolve service path");
    if (!absolute) return std::unexpected(absolute.error());
    *target = std::move(*absolute);
  }
  for (const auto& db : databases) {
    auto absolute = lexically_absolute(db, "resolve database path");
    if (!absolute) return std::unexpected(absolute.error());
    built.spec.database_paths.push_back(std::move(*absolute));
  }
  // std::unique drops only adjacent duplicates, so the list is sorted first. Example: a fake-IP
  // store and a control state path that both resolve to /var/lib/x/db leave one entry.
  std::sort(built.spec.database_paths.begin(), built.spec.database_paths.end());
  built.spec.database_paths.erase(std::unique(built.spec.database_paths.begin(), built.spec.database_paths.end()),
                                  built.spec.database_paths.end());
  // The warnings come from the capability pass, in its order. The caller decides whether to print
  // them.
  built.warnings = std::move(effective->warnings);
  return built;
}

}  // namespace trovane::cli::system
