/*
 * Checks judge_direct_candidate against a table of addresses. As the table has it, a self-reported
 * candidate is kept only when it is a private IPv4 or global IPv6 address outside the mesh pool
 * with a non-zero port. A STUN-reported candidate is kept only when it is a public address with a
 * non-zero port. A missing port or a host name makes the address invalid.
 */
#include "mesh/control/direct_candidates.hpp"

#include <gtest/gtest.h>

namespace trovane::mesh::control {
namespace {

using Kind = CandidateRejection::Kind;
using wire::CandidateSource;

TEST(DirectCandidates, EachSourceKeepsOnlyTheAddressesItMayReport) {
  const store::Ipv4Network pool{10u << 24 | 77u << 16, 16};  // 10.77.0.0/16
  struct Case {
    CandidateSource source;
    std::string_view addr;
    std::optional<Kind> rejected;  // none: accepted
  };
  const auto self = CandidateSource::SelfReported;
  const auto stun = CandidateSource::ServerReflexiveStun;
  const Case cases[] = {
      {self, "192.168.1.20:51820", {}},
      {self, "172.31.255.1:1", {}},
      {self, "10.1.2.3:51820", {}},
      {self, "10.77.0.9:51820", Kind::RejectedSelfReported},  // inside the mesh pool
      {self, "10.77.255.255:51820", Kind::RejectedSelfReported},
      {self, "203.0.113.7:51820", Kind::RejectedSelfReported},  // public: not a LAN address
      {self, "192.168.1.20:0", Kind::RejectedSelfReported},
      {self, "[2a01:4f8::1]:51820", {}},
      {self, "[2001:db8::1]:51820", Kind::RejectedSelfReported},
      {self, "[fe80::1]:51820", Kind::RejectedSelfReported},
      {self, "192.168.1.20", Kind::InvalidAddress},
      {self, "host:51820", Kind::InvalidAddress},
      {stun, "203.0.113.7:40000", {}},
      {stun, "[2a01:4f8::1]:40000", {}},
      {stun, "203.0.113.7:0", Kind::RejectedServerReflexive},
      {stun, "192.168.1.20:40000", Kind::RejectedServerReflexive},
      {stun, "127.0.0.1:40000", Kind::RejectedServerReflexive},
      {stun, "169.254.3.4:40000", Kind::RejectedServerReflexive},
      {stun, "224.0.0.1:40000", Kind::RejectedServerReflexive},
      {stun, "100.64.0.1:40000", Kind::RejectedServerReflexive},
      {stun, "100.127.255.254:40000", Kind::RejectedServerReflexive},
      {stun, "100.128.0.1:40000", {}},
      {stun, "0.0.0.0:40000", Kind::RejectedServerReflexive},
      {stun, "0.1.2.3:40000", Kind::RejectedServerReflexive},
      {stun, "240.0.0.1:40000", Kind::RejectedServerReflexive},
      {stun, "255.255.255.255:40000", Kind::RejectedServerReflexive},
      {stun, "10.77.0.9:40000", Kind::RejectedServerReflexive},
      {stun, "[::ffff:203.0.113.7]:40000", Kind::RejectedServerReflexive},
  };
  for (const Case& c : cases) {
    // Tags each failure with the address under test, since all cases share one loop.
    SCOPED_TRACE(c.addr);
    auto judged = judge_direct_candidate({c.source, std::string(c.addr)}, pool);
    if (!c.rejected) {
      ASSERT_TRUE(judged.has_value());
      // An accepted address must print back exactly as it was written, so parsing keeps the text's
      // form.
      EXPECT_EQ(judged->to_string(), c.addr);
    } else {
      ASSERT_FALSE(judged.has_value());
      EXPECT_EQ(judged.error().kind, *c.rejected);
    }
  }
}

}  // namespace
}  // namespace trovane::mesh::control
