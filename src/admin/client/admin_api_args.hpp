#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace trovane::admin::client {

inline constexpr std::uint16_t kDefaultAdminPort = 9898;

// The Admin API options every administration command carries, as the command line read them.
struct MeshAdminApiArgs {
  std::uint16_t admin_port = kDefaultAdminPort;
  std::optional<std::string> admin_token;
  std::optional<std::filesystem::path> admin_token_file;
  bool json = false;
};

}  // namespace trovane::admin::client
