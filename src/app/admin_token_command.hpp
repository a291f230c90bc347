#pragma once

#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace trovane::app {

struct AdminTokenGenerateOptions {
  std::optional<std::string> state_dir;  // --state-dir as typed
  std::optional<std::filesystem::path> output_file;
  bool force = false;
  bool show_token = false;
};

// `admin token generate`: writes a new bearer token (0600) and prints where it went and the hash
// line that `admin.auth.token_hash` takes. Nothing is printed before the file is in place; the raw
// token only with `show_token`. The error is the text to print.
std::expected<void, std::string> run_admin_token_generate(const AdminTokenGenerateOptions& options, std::FILE* out);

}  // namespace trovane::app
