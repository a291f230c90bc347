#include "mesh/relay/tls_transport.hpp"

// g++ 12 pairs the coroutine frame's own operator delete with the global operator new and warns;
// the frame is allocated and freed by the same class operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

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
  return RelayTransportError{RelayTransportError::Kind::Closed, control::tls_io_error_text(error)};
}

}  // namespace

asio::awaitable<std::expected<RelayFrame, RelayTransportError>> RelayFrameReader::next() {
  using Kind = RelayTransportError::Kind;
  if (total_ == 0) {
    if (const auto error = co_await control::read_counted(stream_, std::span(buffer_).first(4), have_)) {
      co_return std::unexpected(relay_closed(error));
    }
    // Judged on the length field alone: a frame that will be refused is never read.
    const auto total = relay_frame_total_len(std::span<const std::uint8_t, 4>(buffer_.data(), 4));
    if (!total) {
      have_ = 0;
      co_return std::unexpected(RelayTransportError{Kind::Decode, total.error().message()});
    }
    total_ = *total;
  }
  if (const auto error = co_await control::read_counted(stream_, std::span(buffer_).first(total_), have_)) {
    co_return std::unexpected(relay_closed(error));
  }
  const std::size_t total = std::exchange(total_, 0);
  have_ = 0;
  auto frame = decode_relay_frame(std::span<const std::uint8_t>(buffer_.data(), total));
  if (!frame) co_return std::unexpected(RelayTransportError{Kind::Decode, frame.error().message()});
  if (auto allowed = check_relay_direction(frame->kind, direction_); !allowed) {
    co_return std::unexpected(RelayTransportError{Kind::Decode, allowed.error().message()});
  }
  co_return std::move(*frame);
}

asio::awaitable<std::expected<RelayFrame, RelayTransportError>> read_relay_frame(TlsStream& stream,
                                                                               RelayDirection direction) {
  RelayFrameReader reader(stream, direction);
  co_return co_await reader.next();
}

asio::awaitable<std::expected<void, RelayTransportError>> write_relay_frame(TlsStream& stream, const RelayFrame& frame) {
  auto bytes = encode_relay_frame(frame);
  if (!bytes) co_return std::unexpected(RelayTransportError{RelayTransportError::Kind::Encode, bytes.error().message()});
  auto [error, n] = co_await asio::async_write(stream, asio::buffer(*bytes), kTuple);
  if (error) co_return std::unexpected(relay_closed(error));
  co_return std::expected<void, RelayTransportError>{};
}

}  // namespace trovane::mesh::relay
