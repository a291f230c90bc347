// Before any header of this namespace: it names the configuration records as `config::`, which
// inside `trovane::app` would otherwise mean this namespace.
#include "app/config_loading.hpp"
// clang-format off
#include "app/config_migration/migrate_command.hpp"
// clang-format on

#include <fmt/format.h>
#include <sys/stat.h>

#include <string_view>
#include <system_error>
#include <vector>

#include "app/config_migration/legacy_layout.hpp"
#include "commons/storage/managed_file.hpp"
#include "commons/storage/path_text.hpp"
#include "config/load_section_checks.hpp"
#include "config/rule_checks.hpp"

namespace trovane::app::config_migration {

namespace storage = commons::storage;

namespace {

// The components of a path as typed: repeated and trailing separators and inner "." dropped, a
// leading "." and every ".." kept.
std::vector<std::string_view> typed_components(std::string_view path) {
  // Example: "./a//b/./c/" gives {".", "a", "b", "c"} and "/x/../y" gives {"/", "x", "..", "y"}.
  // The loop runs up to and including the end, so the last component is read even without a
  // trailing separator.
  std::vector<std::string_view> out;
  if (path.starts_with('/')) out.emplace_back("/");
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(at, slash - at);
    // A "." is kept only as the first component.
    if (!part.empty() && !(part == "." && !out.empty())) out.push_back(part);
    at = slash + 1;
  }
  return out;
}

}  // namespace

// Upstream names are redacted as in the refusal texts. The "no legacy layout" line appears only
// when no upstream, routing key or rule was changed.
std::string migration_report(const MigrateRequest& request, const MigrationOutcome& outcome) {
  std::string out = fmt::format("Normalized {} -> {}.\n", storage::display_path(request.input),
                                storage::display_path(request.output));
  for (const auto& name : outcome.moved_wireguard_upstreams) {
    out += fmt::format("  wireguard upstream `{}`: config fields moved into `interface` / `peer`.\n",
                       config::redact_if_sensitive(name));
  }
  if (outcome.routing_rewrite) {
    out += fmt::format("  proxy.routing: `resolve_domain_for_ip_rules` rewritten as `resolve_for_ip_rules = \"{}\"`.\n",
                       config::resolve_for_ip_rules_name(*outcome.routing_rewrite));
  }
  for (auto index : outcome.removed_resolve_ip_rules) {
    out += fmt::format("  proxy.rules[{}]: removed `resolve_ip` (it had no effect under the previous layout).\n", index);
  }
  if (outcome.moved_wireguard_upstreams.empty() && !outcome.routing_rewrite && outcome.removed_resolve_ip_rules.empty()) {
    out += "No legacy layout found; the output equals the input.\n";
  }
  // Warnings are listed after the changes, and their count is given only when there is at least
  // one.
  for (const auto& warning : outcome.warnings) out += fmt::format("  warning: {}\n", warning);
  if (!outcome.warnings.empty()) {
    out += fmt::format("{} warning(s): the listed rules or fields were kept as written and will not take effect.\n",
                       outcome.warnings.size());
  }
  out += "Review the result, then replace your config explicitly (the source file was not modified).\n";
  return out;
}

bool is_same_file(const std::filesystem::path& input, const std::filesystem::path& output) {
  struct stat a {};
  struct stat b {};
  // When both paths exist, device and inode are compared, so hard links and symlinks to the input
  // are caught.
  if (::stat(input.c_str(), &a) == 0 && ::stat(output.c_str(), &b) == 0) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  }
  std::error_code ea;
  std::error_code eb;
  // canonical fails for a path that does not exist, such as an output not yet written; the typed
  // comparison then decides.
  auto ca = std::filesystem::canonical(input, ea);
  auto cb = std::filesystem::canonical(output, eb);
  if (!ea && !eb) return ca == cb;
  return typed_components(input.native()) == typed_components(output.native());
}

std::expected<std::string, std::string> run_config_migrate(const MigrateRequest& request) {
  const std::string input = storage::display_path(request.input);
  const std::string output = storage::display_path(request.output);
  // Checked before anything is read, so `--output` pointing at the input never reaches the write.
  if (is_same_file(request.input, request.output)) {
    return std::unexpected(
        fmt::format("--output must differ from --input ({}); this command never rewrites the source file", input));
  }
  auto text = ::trovane::config::read_config_file(request.input);
  if (!text) return std::unexpected(fmt::format("failed to read {}: {}", input, text.error().text()));

  auto migrated = migrate_config_document(*text);
  if (!migrated) return std::unexpected(fmt::format("{}: {}; no files were changed", input, migrated.error()));
  // The rewritten text is parsed and validated again, so a rewrite that breaks the document is
  // never written.
  auto loaded = ::trovane::config::parse_and_validate_config(migrated->text);
  if (!loaded) {
    return std::unexpected(fmt::format("{}: normalized config does not parse: {}; no files were changed", input,
                                       loaded.error().message()));
  }

  // Only the rule checks: what this build lacks is no reason to refuse a file meant for any build.
  auto checked =
      config::check_build_capabilities(std::move(loaded->config), {.mode = config::CapabilityMode::RulesOnly});
  // RulesOnly mode checks only the rules. Its warnings go into the report instead of refusing the
  // file.
  if (!checked) {
    return std::unexpected(
        fmt::format("{}: normalized config fails validation: {}; no files were changed", input, checked.error()));
  }
  migrated->warnings = std::move(checked->warnings);

  // The write is atomic. Without `force` an existing output is refused, and that case gets the
  // `--force` hint.
  if (auto written = storage::write_managed_file_atomic(request.output, migrated->text, request.force); !written) {
    const auto& e = written.error();
    std::string why = e.kind() == storage::ManagedFileError::Kind::AlreadyExists
                          ? fmt::format("{} already exists (use --force to overwrite)", output)
                          : e.message();
    return std::unexpected(fmt::format("failed to write {}: {}; the input file is untouched", output, why));
  }
  // The report is built only after the output file is in place.
  return migration_report(request, *migrated);
}

}  // namespace trovane::app::config_migration
