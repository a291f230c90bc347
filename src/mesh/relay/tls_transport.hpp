#pragma once

// Relay frames over a TLS stream. This header brings in Asio's TLS layer: include it only where
// relay sessions run, never from widely included headers.

#include <boost/asio/awaitable.hpp>

#include <expected>

#include "mesh/control/tls_transport.hpp"
#include "mesh/relay/relay_errors.hpp"
#include "mesh/relay/relay_frame.hpp"

namespace trovane::mesh::relay {

using control::TlsStream;

// Reads one relay frame: judges the length from the first 4 bytes before reading on, decodes the
// frame and checks that its kind may travel in `direction` (the direction of the frames this side
// receives). An ended stream is "tls io closed: early eof".
boost::asio::awaitable<std::expected<RelayFrame, RelayTransportError>> read_relay_frame(TlsStream& stream,
                                                                                      RelayDirection direction);
// Encodes and writes one relay frame.
boost::asio::awaitable<std::expected<void, RelayTransportError>> write_relay_frame(TlsStream& stream,
                                                                                 const RelayFrame& frame);

}  // namespace trovane::mesh::relay
