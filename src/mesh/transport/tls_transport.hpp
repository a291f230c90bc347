#pragma once

// Control frames over a TLS stream, and the application-protocol check that the control and relay
// listeners share. This header brings in Asio's TLS layer: include it only where sessions run,
// never from widely included headers.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/transport/preauth_budget.hpp"
#include "mesh/transport/tls_stream.hpp"
#include "mesh/wire/errors.hpp"
#include "mesh/wire/messages.hpp"
#include "runtime/clock.hpp"

namespace trovane::mesh::transport {

// "tls io closed: {}" for an ended stream or a reset, aborted or broken connection (an orderly end
// of the peer's TLS session reads "early eof"), "tls io: {}" for every other I/O failure.
std::string tls_io_error_text(const boost::system::error_code& error);

// The failure of a write that the stream accepted no bytes of. It is an I/O failure of its own
// ("failed to write whole buffer"), not an end of stream: the peer has not closed anything.
boost::system::error_code write_zero_error();

// Writes at once what the socket takes of the buffers, in order, without a trip through the
// executor; stops at the first byte that would have to wait, or at a failure (in `error`). Returns
// the bytes written. The writers of control and relay frames try this before they wait. The
// records of every buffer but the last may wait for the next buffer's and go to the socket with
// them, so that the buffers of one frame go out together.
template <class Buffers>
std::size_t write_now(TlsStream& stream, const Buffers& buffers, boost::system::error_code& error) {
  const auto end = boost::asio::buffer_sequence_end(buffers);
  auto last = end;
  for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end; ++it) {
    if (boost::asio::const_buffer(*it).size() != 0) last = it;
  }
  // The caller's own hint holds for the last buffer, and once this returns.
  struct KeepHint {
    TlsStream& stream;
    bool follow;
    ~KeepHint() { stream.set_more_writes_follow(follow); }
  } const keep_hint{stream, stream.more_writes_follow()};
  std::size_t written = 0;
  for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end; ++it) {
    const boost::asio::const_buffer piece(*it);
    stream.set_more_writes_follow(keep_hint.follow || it != last);
    const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(piece.data()), piece.size());
    std::size_t done = 0;
    while (done < bytes.size()) {
      const std::size_t n = stream.write_some_now(bytes.subspan(done), error);
      if (error || n == 0) return written + done;
      done += n;
    }
    written += done;
  }
  return written;
}

// Reads into `buffer` from `filled` on until it is full, adding every byte to `filled` as it
// arrives, also those of a read that then fails or is cancelled. The frame readers of the control
// and relay streams keep `filled` across calls, which is what makes abandoning a read safe. With
// `socket_readable` (a wait has just found bytes on the socket), the first read is made at once
// rather than through the executor, as reads of bytes the session already holds are.
boost::asio::awaitable<boost::system::error_code> read_counted(TlsStream& stream, std::span<std::uint8_t> buffer,
                                                               std::size_t& filled, bool socket_readable = false);

// The reader of one session's stream, kept for the life of the session. Cancelling a read in the
// middle of a frame (a deadline composed around `next()`) loses nothing: the bytes received so far
// stay here and the next call goes on with the same frame, so the stream never loses its frame
// boundary. One reader per stream, one `next()` at a time.
//
// A frame's buffer grows with the bytes that arrive, never past the frame, whatever its prefix
// announced. The buffer of small frames stays for the next one; a larger one goes with its frame.
// Once the connection has authenticated, a reader that has to wait for its next frame gives its
// buffer back first: a session waits so for most of its life, and thousands of them live at once.
// With a budget (a connection that has not authenticated yet), every growth takes its room from
// the budget first, and a growth the budget refuses ends the frame with an error.
class ControlFrameReader {
 public:
  explicit ControlFrameReader(TlsStream& stream, std::shared_ptr<PreAuthBudget> budget = nullptr)
      : stream_(stream), budget_(std::move(budget)) {}
  ~ControlFrameReader();
  ControlFrameReader(const ControlFrameReader&) = delete;
  ControlFrameReader& operator=(const ControlFrameReader&) = delete;

  // The next frame, decoded. No deadline of its own: the session bounds its waits.
  boost::asio::awaitable<std::expected<wire::ControlMessage, wire::ControlError>> next();

  // The two halves of `next()`, for a reader that waits long: `receive` waits for a whole frame and
  // holds no room for a decoded message while it waits; `take` then decodes what it received.
  // How the wait for a frame ended: complete (nothing set), a read failure, a prefix that announced
  // a body over the limit, or a buffer growth that the budget refused.
  struct Received {
    boost::system::error_code error;
    std::uint32_t oversized_body = 0;
    bool over_budget = false;
  };
  boost::asio::awaitable<Received> receive();
  std::expected<wire::ControlMessage, wire::ControlError> take(const Received& received);

  // The connection has authenticated: its buffer no longer counts against the budget.
  void leave_budget();

  // The bytes of frame buffer the reader holds now.
  std::size_t buffer_bytes() const { return capacity_; }

 private:
  // The first room a frame's body gets (all of a smaller body); each growth doubles the room, up
  // to the whole body. A buffer of at most this much body stays from frame to frame.
  static constexpr std::size_t kFirstBodyRoom = 4096;

  bool grow();
  void drop_buffer();

  TlsStream& stream_;
  std::shared_ptr<PreAuthBudget> budget_;
  std::array<std::uint8_t, 4> prefix_{};
  std::size_t have_ = 0;      // bytes of the current frame received, prefix included
  std::size_t want_ = 0;      // the current frame's size once its prefix is in, 0 before
  std::size_t capacity_ = 0;  // bytes of `buffer_`, all of them taken from the budget while there is one
  // Prefix and body of the current frame, left uninitialised: only the bytes read are touched.
  std::unique_ptr<std::uint8_t[]> buffer_;
};

// Reads one frame and decodes it, with a reader of its own: a read abandoned midway loses the bytes
// it consumed. Sessions that compose deadlines around their reads use `ControlFrameReader`.
boost::asio::awaitable<std::expected<wire::ControlMessage, wire::ControlError>> read_control_message(TlsStream& stream);

// Encodes the message and writes it as one frame within 10 seconds of `clock`: a peer that stops
// reading fails the write with "transport write timed out after 10000 ms". Sessions pass the clock
// of their protocol timers.
boost::asio::awaitable<std::expected<void, wire::ControlError>> write_control_frame(
    TlsStream& stream, const wire::ControlMessage& message, runtime::Clock& clock = *runtime::system_clock());

// Writes a frame encoded earlier (a message shared by many sessions) within 10 seconds of `clock`.
boost::asio::awaitable<std::expected<void, wire::ControlError>> write_encoded_frame(
    TlsStream& stream, std::string_view frame, runtime::Clock& clock = *runtime::system_clock());

// The same for a frame held in pieces (part of it shared with other sessions), written in order
// as one frame without putting it together first.
boost::asio::awaitable<std::expected<void, wire::ControlError>> write_frame_pieces(
    TlsStream& stream, std::span<const std::string_view> pieces, runtime::Clock& clock = *runtime::system_clock());

// Sends within 10 seconds of `clock` the records a write left with the stream for the next one
// (TlsStream::set_more_writes_follow), for a writer that has nothing more to write before it waits
// or ends: at once where the socket takes them. Hot callers ask TlsStream::holds_unsent() first.
boost::asio::awaitable<std::expected<void, wire::ControlError>> flush_control_writes(TlsStream& stream,
                                                                                   runtime::Clock& clock);

// Offers `protocol` as the client's only application protocol.
void offer_alpn(TlsStream& stream, std::string_view protocol);
// Makes a server context select `protocol` when the client offers it. A client that offers only
// other protocols is refused in the handshake with the no_application_protocol alert; one that
// offers none completes the handshake without a protocol, and `check_alpn` refuses it.
void select_alpn(boost::asio::ssl::context& context, std::string_view protocol);
// After the handshake: the negotiated protocol must be exactly `expected`.
std::expected<void, wire::TlsTransportError> check_alpn(TlsStream& stream, std::string_view expected);

}  // namespace trovane::mesh::transport
