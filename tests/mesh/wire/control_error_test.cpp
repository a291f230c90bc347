/*
 * Checks three things for each ControlError: its message text, its debug text, and the wire Error
 * that control_error_to_wire gives (or none, for failures that stay local). A sweep over kind
 * numbers then counts how many kinds reach the wire and how many of those are retryable. The
 * second test pins the texts of TlsTransportError for an ALPN mismatch, where the peer's protocol
 * is absent, named, or not valid text, and for an Io failure.
 */
#include <gtest/gtest.h>

#include "mesh/wire/errors.hpp"

namespace trovane::mesh::wire {
namespace {

using Kind = ControlError::Kind;

TEST(ControlError, WireCodesAndLocalFailures) {
  struct Case {
    ControlError error;
    std::string message;
    std::string debug;
    std::optional<Error> wire;
  };
  // Only the kind is set, so wire_decode takes its text from the kind alone, as the expected
  // "control frame payload not utf-8" shows.
  ControlCodecError codec;
  codec.kind = ControlCodecError::Kind::InvalidUtf8;
  const Case cases[] = {
      {ControlError(Kind::ControlBusy), "ControlBusy", "ControlBusy", Error{"ControlBusy", "ControlBusy", true}},
      {ControlError(Kind::RelayTicketExpired), "RelayTicketExpired", "RelayTicketExpired",
       Error{"RelayTicketExpired", "RelayTicketExpired", true}},
      {ControlError(Kind::NodeDisabled), "NodeDisabled", "NodeDisabled", Error{"NodeDisabled", "NodeDisabled", false}},
      {ControlError::route_advertise_rejected("r"), "RouteAdvertiseRejected: r",
       "RouteAdvertiseRejected { reason: \"r\" }", Error{"RouteAdvertiseRejected", "RouteAdvertiseRejected: r", false}},
      {ControlError(Kind::SignatureInvalid), "signature verification failed", "SignatureInvalid", std::nullopt},
      {ControlError(Kind::InvalidPublicKey), "invalid public key bytes", "InvalidPublicKey", std::nullopt},
      {ControlError::wire_decode(codec), "wire decode failed: control frame payload not utf-8",
       "WireDecode(\"control frame payload not utf-8\")", std::nullopt},
      {ControlError::transport_closed("tls io closed: early eof"), "transport closed: tls io closed: early eof",
       "TransportClosed { reason: \"tls io closed: early eof\" }", std::nullopt},
      {ControlError::transport_write_timeout(10000), "transport write timed out after 10000 ms",
       "TransportWriteTimeout { timeout_ms: 10000 }", std::nullopt},
      {ControlError::node_name_taken("n1"), "node_name `n1` already taken", "NodeNameTaken(\"n1\")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(control_error_to_wire(c.error), c.wire);
  }
  // Exactly the first thirteen kinds are sent, and exactly two of them as retryable.
  int sent = 0, retryable = 0;
  // Kinds are walked by number from 0 to 19, and numbers that give no wire Error are skipped, so
  // only kinds that map to the wire add to the counts. Each kind that is sent must carry the
  // kind's own name as its code.
  for (int k = 0; k < 20; ++k) {
    const auto wire = control_error_to_wire(ControlError(static_cast<Kind>(k)));
    if (!wire) continue;
    ++sent;
    retryable += wire->retryable ? 1 : 0;
    EXPECT_EQ(wire->code, ControlError(static_cast<Kind>(k)).name());
  }
  EXPECT_EQ(sent, 13);
  EXPECT_EQ(retryable, 2);
}

TEST(TransportErrors, Texts) {
  EXPECT_EQ((TlsTransportError{TlsTransportError::Kind::AlpnMismatch, {}, "trovane-mesh-control/1", std::nullopt}).message(),
            "ALPN mismatch: expected \"trovane-mesh-control/1\", got None");
  EXPECT_EQ((TlsTransportError{TlsTransportError::Kind::AlpnMismatch, {}, "trovane-mesh-relay/1", "h2"}).message(),
            "ALPN mismatch: expected \"trovane-mesh-relay/1\", got Some(\"h2\")");
  // A protocol name that is not valid text is shown by its byte count, here 2, instead of its
  // bytes.
  EXPECT_EQ((TlsTransportError{TlsTransportError::Kind::AlpnMismatch, {}, "x", std::string("\xff\xfe", 2)}).message(),
            "ALPN mismatch: expected \"x\", got Some(\"<binary 2 bytes>\")");
  EXPECT_EQ((TlsTransportError{TlsTransportError::Kind::Io, "refused", {}, {}}).message(), "tls io: refused");
}

}  // namespace
}  // namespace trovane::mesh::wire
