/*
 * Checks the text that relay session errors give: a rejected capability shows its reject code's
 * name, and a transport error nests its own message after a prefix. Reject codes parse back from
 * their exact names.
 */
#include "mesh/relay/relay_errors.hpp"

#include <gtest/gtest.h>

namespace trovane::mesh::relay {
namespace {

TEST(RelayErrors, Texts) {
  MeshSessionError rejected;
  rejected.kind = MeshSessionError::Kind::CapabilityRejected;
  rejected.code = CapabilityRejectCode::WrongRelay;
  EXPECT_EQ(rejected.message(), "capability rejected: WrongRelay");
  MeshSessionError transport;
  transport.kind = MeshSessionError::Kind::RelayTransport;
  transport.transport = RelayTransportError{RelayTransportError::Kind::Closed, "tls io closed: early eof"};
  EXPECT_EQ(transport.message(), "relay transport: relay transport closed: tls io closed: early eof");
  EXPECT_EQ(capability_reject_code_from_name("RelayProtocolMismatch"), CapabilityRejectCode::RelayProtocolMismatch);
  // The lookup is case-sensitive, so a lowercased name yields no code.
  EXPECT_FALSE(capability_reject_code_from_name("relayprotocolmismatch").has_value());
}

}  // namespace
}  // namespace trovane::mesh::relay
