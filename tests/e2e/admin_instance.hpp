#pragma once

// A `trovane start` with the Admin API on a free loopback port and a freshly generated admin
// token (its file in the state directory, where the mesh commands look by default).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "e2e/service_support.hpp"

namespace trovane::testing {

inline constexpr std::string_view kMinimalConfig =
    "version = 1\n\n[general]\nlog_level = \"info\"\n\n[dns]\n\n[dns.rules]\ndefault = \"reject\"\n\n[proxy]\n";

std::uint16_t free_tcp_port();

// A token made by `trovane admin token generate` for `state`: the raw token and its stored hash.
// The token file goes to `output_file` when one is given, else to the state directory.
struct GeneratedAdminToken {
  std::string raw;
  std::string hash;
};
GeneratedAdminToken generate_admin_token(const std::filesystem::path& state,
                                         const std::filesystem::path& output_file = {});

struct AdminInstance {
  AdminInstance();

  // A configuration that enables the listener must carry the `admin` section with a token hash.
  std::unique_ptr<ServiceProcess> start(bool admin_section = true);

  TempDir dir;
  std::filesystem::path state = dir.path() / "state";
  std::uint16_t port = free_tcp_port();
  std::string token;
  std::string hash;
};

}  // namespace trovane::testing
