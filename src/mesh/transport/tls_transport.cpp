#include "mesh/transport/tls_transport.hpp"

// g++ 12 pairs the coroutine frame's own operator delete with the global operator new and warns;
// the frame is allocated and freed by the same class operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "mesh/wire/constants.hpp"
#include "mesh/wire/frame.hpp"
#include "runtime/deadline.hpp"

namespace trovane::mesh::transport {

namespace asio = boost::asio;
using namespace wire;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The protocol list of the TLS wire format: each name preceded by its length byte.
std::string alpn_wire_list(std::string_view protocol) {
  std::string out;
  out.push_back(static_cast<char>(protocol.size()));
  out.append(protocol);
  return out;
}

int select_alpn_callback(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                         unsigned int inlen, void* arg) {
  const auto* wanted = static_cast<const std::string*>(arg);
  unsigned int i = 0;
  while (i < inlen) {
    const unsigned int len = in[i];
    if (i + 1 + len > inlen) break;
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == *wanted) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  // The client offered protocols, none of them ours: refuse inside the handshake with the
  // no_application_protocol alert. (A client that offers none never reaches this callback; its
  // handshake completes without a protocol and the listener's check names what it got: None.)
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

class WriteZeroCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tls write"; }
  std::string message(int) const override { return "failed to write whole buffer"; }
};

}  // namespace

boost::system::error_code write_zero_error() {
  static const WriteZeroCategory category;
  return {1, category};
}

std::string tls_io_error_text(const boost::system::error_code& error) {
  if (error == asio::error::eof) return "tls io closed: early eof";
  if (error == asio::ssl::error::stream_truncated || error == asio::error::connection_reset ||
      error == asio::error::connection_aborted || error == asio::error::broken_pipe) {
    return "tls io closed: " + error.message();
  }
  return "tls io: " + error.message();
}

asio::awaitable<boost::system::error_code> read_counted(TlsStream& stream, std::span<std::uint8_t> buffer,
                                                       std::size_t& filled, bool socket_readable) {
  while (filled < buffer.size()) {
    // What the session holds already (a frame's body in the record that brought its prefix), or
    // what the socket was just seen to hold, is taken at once, without a trip through the executor.
    if (std::exchange(socket_readable, false) || stream.read_would_not_wait()) {
      boost::system::error_code error;
      const std::size_t n = stream.read_some_now(buffer.subspan(filled), error);
      filled += n;
      if (error) co_return error;
      if (n != 0) continue;
    }
    auto [error, n] = co_await stream.async_read_some(asio::buffer(buffer.data() + filled, buffer.size() - filled), kTuple);
    filled += n;
    if (error) co_return error;
  }
  co_return boost::system::error_code{};
}

// The reader waits in `receive`, whose frame is small; the decoded message is built after the wait
// by plain functions, so the coroutine frame a waiting session holds has no room for one.
asio::awaitable<std::expected<ControlMessage, ControlError>> ControlFrameReader::next() {
  const Received received = co_await receive();
  co_return take(received);
}

ControlFrameReader::~ControlFrameReader() { drop_buffer(); }

void ControlFrameReader::leave_budget() {
  if (budget_) budget_->give_back(capacity_);
  budget_.reset();
}

void ControlFrameReader::drop_buffer() {
  if (budget_) budget_->give_back(capacity_);
  buffer_.reset();
  capacity_ = 0;
}

// Room for twice the body bytes the buffer holds now (at least the first room), never past the
// frame; false when the budget refuses it, the buffer then unchanged.
bool ControlFrameReader::grow() {
  const std::size_t body_len = want_ - kControlFramePrefix;
  const std::size_t body_room = capacity_ > kControlFramePrefix ? capacity_ - kControlFramePrefix : 0;
  const std::size_t size = kControlFramePrefix + std::min(body_len, std::max(kFirstBodyRoom, 2 * body_room));
  if (budget_ && !budget_->try_take(size - capacity_)) return false;
  auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  // A frame's first buffer gets its prefix from `prefix_` once it is made.
  if (capacity_ != 0) std::memcpy(bigger.get(), buffer_.get(), have_);
  buffer_ = std::move(bigger);
  capacity_ = size;
  return true;
}

asio::awaitable<ControlFrameReader::Received> ControlFrameReader::receive() {
  // Before authentication the buffer keeps its room in the budget, so that the frames of the
  // handshake never compete for it twice.
  if (have_ == 0 && !budget_ && capacity_ != 0 && !stream_.read_would_not_wait()) drop_buffer();
  // Between frames the reader waits for the socket here rather than inside a read: a read's frame
  // and operation would be held for as long as the peer stays quiet, which is most of a session's
  // life. A wait that ends without an error only says that the read below will find something.
  bool readable = false;
  if (have_ == 0 && !stream_.read_would_not_wait()) {
    auto [error] = co_await stream_.async_wait_readable(kTuple);
    if (error) co_return Received{error, 0, false};
    readable = true;
  }
  if (have_ < prefix_.size()) {
    if (const auto error = co_await read_counted(stream_, prefix_, have_, readable)) co_return Received{error, 0, false};
  }
  if (want_ == 0) {
    const std::uint32_t body_len = control_frame_body_len(prefix_);
    if (body_len > kMaxControlFrameBody) {
      // Judged before any allocation: a hostile prefix costs nothing, and no body byte is read.
      have_ = 0;
      co_return Received{{}, body_len, false};
    }
    want_ = kControlFramePrefix + body_len;
    // A buffer kept from the frames before mostly holds this one whole.
    if (capacity_ < kControlFramePrefix && !grow()) {
      have_ = want_ = 0;
      co_return Received{{}, 0, true};
    }
    std::memcpy(buffer_.get(), prefix_.data(), prefix_.size());
  }
  for (;;) {
    const std::span<std::uint8_t> room(buffer_.get(), std::min(want_, capacity_));
    if (const auto error = co_await read_counted(stream_, room, have_)) co_return Received{error, 0, false};
    if (have_ == want_) co_return Received{};
    if (!grow()) {
      // The connection ends over this frame: what it sent of it goes now.
      drop_buffer();
      have_ = want_ = 0;
      co_return Received{{}, 0, true};
    }
  }
}

std::expected<ControlMessage, ControlError> ControlFrameReader::take(const Received& received) {
  if (received.oversized_body != 0) {
    return std::unexpected(
        ControlError::transport_closed(fmt::format("oversized control frame: {} > 1 MiB", received.oversized_body)));
  }
  if (received.over_budget) {
    return std::unexpected(ControlError::transport_closed(fmt::format(
        "control frame buffers of unauthenticated connections would pass their cap of {} bytes", budget_->cap())));
  }
  if (received.error) return std::unexpected(ControlError::transport_closed(tls_io_error_text(received.error)));
  // The frame is complete: the reader starts the next one empty. A small buffer stays for it; a
  // larger one goes with this frame rather than staying at the size of the largest frame ever read.
  const std::span<const std::uint8_t> frame(buffer_.get(), want_);
  have_ = want_ = 0;
  auto message = decode_control_frame(frame);
  if (capacity_ > kControlFramePrefix + kFirstBodyRoom) drop_buffer();
  if (!message) return std::unexpected(ControlError::wire_decode(std::move(message).error()));
  return std::move(*message);
}

asio::awaitable<std::expected<ControlMessage, ControlError>> read_control_message(TlsStream& stream) {
  ControlFrameReader reader(stream);
  co_return co_await reader.next();
}

asio::awaitable<std::expected<void, ControlError>> write_control_frame(TlsStream& stream, const ControlMessage& message,
                                                                      runtime::Clock& clock) {
  auto frame = encode_control_frame(message);
  if (!frame) co_return std::unexpected(ControlError::wire_encode(std::move(frame).error()));
  co_return co_await write_encoded_frame(stream, *frame, clock);
}

namespace {

// The buffers without their first `skip` bytes.
template <class Buffers>
std::vector<asio::const_buffer> after(const Buffers& buffers, std::size_t skip) {
  std::vector<asio::const_buffer> rest;
  for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
    asio::const_buffer piece(*it);
    const std::size_t dropped = std::min(skip, piece.size());
    piece += dropped;
    skip -= dropped;
    if (piece.size() != 0) rest.push_back(piece);
  }
  return rest;
}

// The failure of a write (or a flush) that waited under the write timeout.
ControlError waited_write_error(const boost::system::error_code& error, const runtime::Deadline& deadline) {
  if (deadline.expired()) {
    constexpr auto timeout_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(kControlWriteTimeout).count());
    return ControlError::transport_write_timeout(timeout_ms);
  }
  return ControlError::transport_closed(tls_io_error_text(error));
}

// Writes the buffers in order, `size` bytes in all, within the write timeout of `clock`. What the
// socket takes at once goes without a deadline or a trip through the executor (a frame mostly
// does); only the rest waits, under the deadline.
template <class Buffers>
asio::awaitable<std::expected<void, ControlError>> write_within_deadline(TlsStream& stream, Buffers buffers,
                                                                        std::size_t size, runtime::Clock& clock) {
  const runtime::Clock::SteadyTime start = clock.steady_now();
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  std::size_t written = 0;
  // A caller already cancelled writes nothing: the wait below ends it as it would have at once.
  if (cancellation.cancelled() == asio::cancellation_type::none) {
    boost::system::error_code now_error;
    written = write_now(stream, buffers, now_error);
    if (now_error) co_return std::unexpected(ControlError::transport_closed(tls_io_error_text(now_error)));
    if (written == size) co_return std::expected<void, ControlError>{};
  }
  const std::vector<asio::const_buffer> rest = after(buffers, written);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  runtime::Deadline deadline(clock, start + kControlWriteTimeout, executor, cancellation.slot());
  auto [error, n] = co_await asio::async_write(stream, rest, asio::bind_cancellation_slot(deadline.slot(), kTuple));
  if (!error && n != size - written) error = write_zero_error();
  if (!error) co_return std::expected<void, ControlError>{};
  co_return std::unexpected(waited_write_error(error, deadline));
}

}  // namespace

asio::awaitable<std::expected<void, ControlError>> flush_control_writes(TlsStream& stream, runtime::Clock& clock) {
  const runtime::Clock::SteadyTime start = clock.steady_now();
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() == asio::cancellation_type::none) {
    boost::system::error_code now_error;
    if (stream.flush_now(now_error)) co_return std::expected<void, ControlError>{};
    if (now_error) co_return std::unexpected(ControlError::transport_closed(tls_io_error_text(now_error)));
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  runtime::Deadline deadline(clock, start + kControlWriteTimeout, executor, cancellation.slot());
  auto [error] = co_await stream.async_flush(asio::bind_cancellation_slot(deadline.slot(), kTuple));
  if (!error) co_return std::expected<void, ControlError>{};
  co_return std::unexpected(waited_write_error(error, deadline));
}

asio::awaitable<std::expected<void, ControlError>> write_encoded_frame(TlsStream& stream, std::string_view frame,
                                                                      runtime::Clock& clock) {
  return write_within_deadline(stream, asio::buffer(frame), frame.size(), clock);
}

asio::awaitable<std::expected<void, ControlError>> write_frame_pieces(TlsStream& stream,
                                                                     std::span<const std::string_view> pieces,
                                                                     runtime::Clock& clock) {
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(pieces.size());
  std::size_t size = 0;
  for (const std::string_view piece : pieces) {
    buffers.push_back(asio::buffer(piece));
    size += piece.size();
  }
  return write_within_deadline(stream, std::move(buffers), size, clock);
}

void offer_alpn(TlsStream& stream, std::string_view protocol) {
  const std::string list = alpn_wire_list(protocol);
  SSL_set_alpn_protos(stream.native_handle(), reinterpret_cast<const unsigned char*>(list.data()),
                      static_cast<unsigned int>(list.size()));
}

void select_alpn(asio::ssl::context& context, std::string_view protocol) {
  // The context keeps the callback argument for its whole life, so the names live in a registry
  // with stable addresses for the life of the process; there are only ever a few of them.
  static std::mutex mutex;
  static std::deque<std::string> names;
  const std::string* wanted = nullptr;
  {
    const std::lock_guard lock(mutex);
    for (const std::string& name : names) {
      if (name == protocol) wanted = &name;
    }
    if (!wanted) wanted = &names.emplace_back(protocol);
  }
  SSL_CTX_set_alpn_select_cb(context.native_handle(), &select_alpn_callback, const_cast<std::string*>(wanted));
}

std::expected<void, TlsTransportError> check_alpn(TlsStream& stream, std::string_view expected) {
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &data, &len);
  const std::string_view got(reinterpret_cast<const char*>(data), data ? len : 0);
  if (data && got == expected) return {};
  TlsTransportError error;
  error.kind = TlsTransportError::Kind::AlpnMismatch;
  error.expected = std::string(expected);
  if (data && len != 0) error.got = std::string(got);
  return std::unexpected(std::move(error));
}

}  // namespace trovane::mesh::transport
