#pragma once

// Control frames over a TLS stream. This header brings in Asio's TLS layer: include it only where
// sessions run, never from widely included headers.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "mesh/control/wire/errors.hpp"
#include "mesh/control/wire/messages.hpp"
#include "mesh/control/wire/relay_frame.hpp"

namespace trovane::mesh::control::wire {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// "tls io closed: {}" for an ended stream or a reset, aborted or broken connection (an orderly end
// of the peer's TLS session reads "early eof"), "tls io: {}" for every other I/O failure.
std::string tls_io_error_text(const boost::system::error_code& error);

// Reads one frame and decodes it. No deadline of its own: the session bounds its waits. A read
// abandoned midway loses the bytes it consumed, so a session keeps one read pending at a time
// and never cancels it to do something else.
boost::asio::awaitable<std::expected<ControlMessage, ControlError>> read_control_message(TlsStream& stream);

// Encodes the message and writes it as one frame within 10 seconds.
boost::asio::awaitable<std::expected<void, ControlError>> write_control_frame(TlsStream& stream,
                                                                             const ControlMessage& message);

// Reads one relay frame: judges the length from the first 4 bytes before reading on, decodes the
// frame and checks that its kind may travel in `direction` (the direction of the frames this side
// receives). An ended stream is "tls io closed: early eof".
boost::asio::awaitable<std::expected<RelayFrame, RelayTransportError>> read_relay_frame(TlsStream& stream,
                                                                                      RelayDirection direction);
// Encodes and writes one relay frame.
boost::asio::awaitable<std::expected<void, RelayTransportError>> write_relay_frame(TlsStream& stream,
                                                                                 const RelayFrame& frame);

// Offers `protocol` as the client's only application protocol.
void offer_alpn(TlsStream& stream, std::string_view protocol);
// Makes a server context select `protocol` when the client offers it, and nothing otherwise (the
// handshake then completes without a protocol, and `check_alpn` refuses the connection).
void select_alpn(boost::asio::ssl::context& context, std::string_view protocol);
// After the handshake: the negotiated protocol must be exactly `expected`.
std::expected<void, TlsTransportError> check_alpn(TlsStream& stream, std::string_view expected);

}  // namespace trovane::mesh::control::wire
