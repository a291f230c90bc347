#pragma once

// Relay frames over a TLS stream. This header brings in Asio's TLS layer: include it only where
// relay sessions run, never from widely included headers.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "mesh/relay/relay_errors.hpp"
#include "mesh/relay/relay_frame.hpp"
#include "mesh/transport/tls_transport.hpp"

namespace trovane::mesh::relay {

using transport::TlsStream;

// The reader of one relay stream, kept for the life of the session (the capability handshake's
// reader goes on into the session, with any bytes it already holds). A read abandoned midway keeps
// its bytes and the next call finishes the same frame; frames that arrived in one read are all
// handed out before the next read. It judges the length from the first 4 bytes before reading on,
// decodes the frame and checks that its kind may travel in `direction` (the direction of the
// frames this side receives). An ended stream is "tls io closed: early eof".
class RelayFrameReader {
 public:
  RelayFrameReader(transport::TlsStream& stream, RelayDirection direction) : stream_(stream), direction_(direction) {}
  RelayFrameReader(const RelayFrameReader&) = delete;
  RelayFrameReader& operator=(const RelayFrameReader&) = delete;

  boost::asio::awaitable<std::expected<RelayFrame, RelayTransportError>> next();
  // Reads until a whole frame waits (next() then takes it without reading), or fails as next()
  // would while reading; a length that will be refused fails at once.
  boost::asio::awaitable<std::expected<void, RelayTransportError>> fill();
  // A whole frame waits already: fill() would return at once (a busy reader asks this first and
  // saves the call).
  bool holds_whole_frame() const {
    const auto whole = buffer_.holds_whole_frame();
    return whole && *whole;
  }
  // The next WireGuard frame among the bytes already read, left where it lies and valid until the
  // next read: nothing when the next frame is incomplete, of another kind or unsound (next() then
  // takes it as usual).
  std::optional<RelayFrameView> next_buffered_wireguard() { return buffer_.next_wireguard_view(); }

  transport::TlsStream& stream() { return stream_; }

 private:
  static constexpr int kReadsWithoutWaiting = 4;

  transport::TlsStream& stream_;
  RelayDirection direction_;
  RelayFrameBuffer buffer_;
  int reads_without_waiting_ = 0;
};

// A relay stream's TLS session keeps its record buffers from record to record (a TLS stream gives
// them back after each), and gives them back when release_record_buffers is called while they
// hold nothing: false when they hold bytes (received and not read yet) and stay. A relay
// session's reader and writer call it whenever they wait, so an idle session holds none.
void keep_record_buffers(transport::TlsStream& stream);
bool release_record_buffers(transport::TlsStream& stream);

// Reads one relay frame with a reader of its own.
boost::asio::awaitable<std::expected<RelayFrame, RelayTransportError>> read_relay_frame(transport::TlsStream& stream,
                                                                                      RelayDirection direction);
// Writes at once what the socket takes of encoded frames, without a trip through the executor: the
// bytes written (all of them or fewer), or the failure. write_relay_bytes starts so.
std::expected<std::size_t, RelayTransportError> write_relay_bytes_now(transport::TlsStream& stream,
                                                                      std::span<const std::uint8_t> bytes);
// Writes what write_relay_bytes_now left of encoded frames, waiting for the socket as it needs.
boost::asio::awaitable<std::expected<void, RelayTransportError>> write_relay_rest(transport::TlsStream& stream,
                                                                                std::span<const std::uint8_t> bytes);
// Writes encoded frames (one or a batch) in full.
boost::asio::awaitable<std::expected<void, RelayTransportError>> write_relay_bytes(transport::TlsStream& stream,
                                                                                 std::span<const std::uint8_t> bytes);
// Encodes and writes one relay frame.
boost::asio::awaitable<std::expected<void, RelayTransportError>> write_relay_frame(transport::TlsStream& stream,
                                                                                 const RelayFrame& frame);

}  // namespace trovane::mesh::relay
