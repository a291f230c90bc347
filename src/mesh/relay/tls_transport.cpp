#include "mesh/relay/tls_transport.hpp"

// g++ 12 pairs the coroutine frame's own operator delete with the global operator new and warns;
// the frame is allocated and freed by the same class operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>

#include <array>
#include <cstdint>
#include <span>
#include <utility>

namespace trovane::mesh::relay {

namespace asio = boost::asio;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

RelayTransportError relay_closed(const boost::system::error_code& error) {
  // An ended or broken relay stream reads as an ended or broken control stream does.
  return RelayTransportError{RelayTransportError::Kind::Closed, transport::tls_io_error_text(error)};
}

}  // namespace

asio::awaitable<std::expected<RelayFrame, RelayTransportError>> RelayFrameReader::next() {
  if (auto filled = co_await fill(); !filled) co_return std::unexpected(std::move(filled.error()));
  auto frame = buffer_.next(direction_);
  if (!frame) co_return std::unexpected(RelayTransportError{RelayTransportError::Kind::Decode, frame.error().message()});
  co_return std::move(**frame);
}

asio::awaitable<std::expected<void, RelayTransportError>> RelayFrameReader::fill() {
  for (;;) {
    const auto whole = buffer_.holds_whole_frame();
    if (!whole) co_return std::unexpected(RelayTransportError{RelayTransportError::Kind::Decode, whole.error().message()});
    if (*whole) co_return std::expected<void, RelayTransportError>{};
    // A busy stream mostly has the next bytes already: they are taken without a trip through the
    // executor, a few times in a row at most, so that the other sessions of the thread get their
    // turn.
    if (reads_without_waiting_ < kReadsWithoutWaiting) {
      ++reads_without_waiting_;
      const auto space = buffer_.space();
      boost::system::error_code error;
      const std::size_t n = stream_.read_some_now(space, error);
      buffer_.commit(n);
      if (error) co_return std::unexpected(relay_closed(error));
      if (n != 0) continue;
    } else {
      // The turn given up goes round the loop outside the session's strand: a wake-up of the
      // session's writer that comes meanwhile (frames queued for this node) runs before the reader
      // reads on. Resumed from the strand's own queue, the reader would keep the strand taken, and
      // the writer would wait a whole turn of the loop while the other readers queued more for it.
      reads_without_waiting_ = 0;
      co_await asio::post(stream_.get_executor(), asio::use_awaitable);
      continue;
    }
    reads_without_waiting_ = 0;
    if (buffer_.buffered() == 0) {
      // Nothing of a frame is held: the buffer goes while the stream has nothing to give.
      buffer_.release_if_empty();
      (void)release_record_buffers(stream_);
      auto [error] = co_await stream_.async_wait_readable(kTuple);
      if (error) co_return std::unexpected(relay_closed(error));
    }
    const auto space = buffer_.space();
    auto [error, n] = co_await stream_.async_read_some(asio::buffer(space.data(), space.size()), kTuple);
    // Bytes of a read that then fails or is cancelled are kept: the frame boundary survives.
    buffer_.commit(n);
    if (error) co_return std::unexpected(relay_closed(error));
  }
}

void keep_record_buffers(transport::TlsStream& stream) { SSL_clear_mode(stream.native_handle(), SSL_MODE_RELEASE_BUFFERS); }

bool release_record_buffers(transport::TlsStream& stream) { return stream.release_buffers(); }

asio::awaitable<std::expected<RelayFrame, RelayTransportError>> read_relay_frame(transport::TlsStream& stream,
                                                                               RelayDirection direction) {
  RelayFrameReader reader(stream, direction);
  co_return co_await reader.next();
}

asio::awaitable<std::expected<void, RelayTransportError>> write_relay_frame(transport::TlsStream& stream, const RelayFrame& frame) {
  auto bytes = encode_relay_frame(frame);
  if (!bytes) co_return std::unexpected(RelayTransportError{RelayTransportError::Kind::Encode, bytes.error().message()});
  co_return co_await write_relay_bytes(stream, *bytes);
}

std::expected<std::size_t, RelayTransportError> write_relay_bytes_now(transport::TlsStream& stream,
                                                                      std::span<const std::uint8_t> bytes) {
  boost::system::error_code error;
  const std::size_t written = transport::write_now(stream, asio::buffer(bytes.data(), bytes.size()), error);
  if (error) return std::unexpected(relay_closed(error));
  return written;
}

asio::awaitable<std::expected<void, RelayTransportError>> write_relay_bytes(transport::TlsStream& stream,
                                                                          std::span<const std::uint8_t> bytes) {
  // What the socket takes at once goes without a trip through the executor; the rest waits.
  const auto written = write_relay_bytes_now(stream, bytes);
  if (!written) co_return std::unexpected(written.error());
  if (*written == bytes.size()) co_return std::expected<void, RelayTransportError>{};
  co_return co_await write_relay_rest(stream, bytes.subspan(*written));
}

asio::awaitable<std::expected<void, RelayTransportError>> write_relay_rest(transport::TlsStream& stream,
                                                                         std::span<const std::uint8_t> bytes) {
  auto [error, n] = co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), kTuple);
  if (!error && n != bytes.size()) error = transport::write_zero_error();
  if (error) co_return std::unexpected(relay_closed(error));
  co_return std::expected<void, RelayTransportError>{};
}

}  // namespace trovane::mesh::relay
