#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace trovane::testing {

// Path of the trovane executable built alongside the tests.
std::filesystem::path trovane_binary();
// The service manager's stand-in built for the daemon command tests.
std::filesystem::path fake_systemctl_binary();
// Root of the source tree (for fixtures such as the TOML conformance suite beside it).
std::filesystem::path source_dir();

struct RunResult {
  int exit_status = -1;  // exit code, or 128 + signal number
  std::string out;
  std::string err;
};

struct RunOptions {
  std::vector<std::string> env;  // "NAME=value" added to (or replacing in) the inherited environment
  std::vector<std::string> unset_env;
  std::filesystem::path cwd;
  std::string stdin_text;
};

// Runs the real binary with the given arguments and collects its output.
RunResult run_trovane(const std::vector<std::string>& args, const RunOptions& options = {});

// A fresh directory under the system temporary directory, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace trovane::testing
