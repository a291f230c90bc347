#include "app/admin_token_command.hpp"

#include <fmt/format.h>

#include "admin/admin_token.hpp"
#include "commons/storage/managed_file.hpp"
#include "commons/storage/path_text.hpp"
#include "commons/storage/storage_paths.hpp"

namespace trovane::app {

namespace fs = std::filesystem;
using commons::storage::FileSecrecy;

std::expected<void, std::string> run_admin_token_generate(const AdminTokenGenerateOptions& options, std::FILE* out) {
  // The resolved state directory is a path by now; expanding it again would read a literal "$"
  // in it as a variable.
  auto state_dir = commons::storage::resolve_state_dir(options.state_dir);
  if (!state_dir) return std::unexpected(state_dir.error());

  admin::AdminToken token = admin::generate_admin_token();

  fs::path token_file = *state_dir / commons::storage::kAdminTokenFileName;
  if (options.output_file) {
    auto resolved = commons::storage::resolve_absolute_path(options.output_file->native());
    if (!resolved) return std::unexpected(resolved.error().message());
    token_file = std::move(*resolved);
  }

  // A bearer token is a secret: 0600 and owned by us even when it replaces a looser file.
  auto written = commons::storage::write_managed_file_atomic(token_file, token.token, options.force, FileSecrecy::Secret);
  if (!written) return std::unexpected(written.error().message());

  fmt::print(out, "token_file: {}\n", commons::storage::display_path(token_file));
  fmt::print(out, "token_hash: {}\n", admin::format_blake3_token_hash(token.hash));
  if (options.show_token) fmt::print(out, "raw_token: {}\n", token.token);
  std::fflush(out);
  return {};
}

}  // namespace trovane::app
