#include "cli/mesh_commands/server/public_endpoint.hpp"

#include <gtest/gtest.h>

namespace trovane::cli::mesh_commands::server {
namespace {

constexpr std::string_view kNotUrl = "--public-endpoint must be a host or IP, not a URL";
constexpr std::string_view kNoPath = "--public-endpoint must not contain path, query, or fragment";
constexpr std::string_view kNoPort =
    "--public-endpoint must not include a port in v1; control uses 8088 and relay uses 51820";

TEST(PublicEndpoint, YieldsTheHostAClientConnectsToOrNamesTheFault) {
  struct Case {
    std::string_view endpoint;
    std::string_view host;  // empty: refused with `error`
    std::string_view error;
  };
  const Case cases[] = {
      {"192.0.2.10", "192.0.2.10", ""},
      {"192.0.2.10/", "192.0.2.10", ""},
      {"VPN.Example.COM", "vpn.example.com", ""},
      {"[2001:DB8::1]", "[2001:db8::1]", ""},
      {"bücher.example", "xn--bcher-kva.example", ""},
      {"127.1", "127.0.0.1", ""},
      {"0x7f.1", "127.0.0.1", ""},
      {"operator@relay.example", "relay.example", ""},
      {"192.0.2.10/x", "", kNoPath},
      {"192.0.2.10?", "", kNoPath},
      {"192.0.2.10#", "", kNoPath},
      {"192.0.2.10:8088", "", kNoPort},
      {"192.0.2.10:443", "", kNoPort},
      {"https://192.0.2.10", "", kNotUrl},
      {"", "", "invalid --public-endpoint: empty host"},
      {"2001:db8::1", "", "invalid --public-endpoint: invalid port number"},
      {"192.0.2.10:99999", "", "invalid --public-endpoint: invalid port number"},
      {"256.1.1.1", "", "invalid --public-endpoint: invalid IPv4 address"},
      {"[2001:db8::g]", "", "invalid --public-endpoint: invalid IPv6 address"},
      {"bad%host", "", "invalid --public-endpoint: invalid domain character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto host = validate_public_endpoint(c.endpoint);
    if (c.host.empty()) {
      ASSERT_FALSE(host.has_value()) << *host;
      EXPECT_EQ(host.error(), c.error);
    } else {
      ASSERT_TRUE(host.has_value()) << host.error();
      EXPECT_EQ(*host, c.host);
    }
  }
}

TEST(PublicEndpoint, BracketsOnlyAnUnbracketedIpv6Host) {
  EXPECT_EQ(bracket_ipv6_host("2001:db8::1"), "[2001:db8::1]");
  EXPECT_EQ(bracket_ipv6_host("[2001:db8::1]"), "[2001:db8::1]");
  EXPECT_EQ(bracket_ipv6_host("192.0.2.10"), "192.0.2.10");
  EXPECT_EQ(bracket_ipv6_host(""), "");
}

}  // namespace
}  // namespace trovane::cli::mesh_commands::server
