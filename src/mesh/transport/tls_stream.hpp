#pragma once

// A TLS stream over a TCP socket with OpenSSL working straight on the socket: records are read
// from and written to the kernel without an intermediate copy, and an idle stream holds no record
// buffers. It reads and writes as an Asio stream does (async_read_some / async_write_some, so
// async_read, async_write and composed deadlines work as for any stream), and a pending wait can
// be cancelled. This header brings in Asio's TLS context: include it only where sessions run.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>

#include <concepts>
#include <memory>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace trovane::mesh::transport {

class TlsStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using next_layer_type = boost::asio::ip::tcp::socket;
  using lowest_layer_type = next_layer_type::lowest_layer_type;
  using native_handle_type = SSL*;
  using handshake_type = boost::asio::ssl::stream_base::handshake_type;

  // A stream over `socket` (open or not yet connected) with a TLS session from `context`. The
  // context must outlive the stream.
  TlsStream(next_layer_type socket, boost::asio::ssl::context& context);
  // A stream over a new, unopened socket on `executor_or_context`.
  template <class Arg>
    requires(!std::same_as<std::remove_cvref_t<Arg>, next_layer_type> && std::constructible_from<next_layer_type, Arg &&>)
  TlsStream(Arg&& executor_or_context, boost::asio::ssl::context& context)
      : TlsStream(next_layer_type(std::forward<Arg>(executor_or_context)), context) {}
  ~TlsStream();
  // The TLS session keeps the stream's address for its socket callbacks.
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  SSL* native_handle() const { return ssl_; }
  next_layer_type& next_layer() { return socket_; }
  next_layer_type& socket() { return socket_; }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }

  // Completes with the handshake's error, none once the session is established. The socket must
  // be connected; it is switched to non-blocking mode.
  template <class Token>
  auto async_handshake(handshake_type type, Token&& token) {
    return drive<false>([this, type] { return try_handshake(type); }, std::forward<Token>(token));
  }

  // Sends this side's close_notify and completes once the peer's has arrived (an end of the
  // connection without it is "stream truncated").
  template <class Token>
  auto async_shutdown(Token&& token) {
    return drive<false>([this] { return try_shutdown(); }, std::forward<Token>(token));
  }

  // Reads into the first non-empty buffer whatever the session already holds and the socket has
  // to give without waiting: a wake-up hands over all the records it brought, up to the buffer's
  // size. An orderly end of the peer's session is asio::error::eof; bytes read before a failure
  // are delivered first, and the failure with the next read.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    const auto buffer = first_buffer<boost::asio::mutable_buffer>(buffers);
    const std::span<std::uint8_t> into(static_cast<std::uint8_t*>(buffer.data()), buffer.size());
    return drive<true>([this, into] { return try_read(into); }, std::forward<Token>(token));
  }

  // Completes once a read would find something without waiting: bytes the session already holds,
  // a failure or end the last read found, or bytes (or the end) on the socket. A reader that waits
  // here holds no buffer meanwhile. Only a cancelled or failed wait is an error; the read that
  // follows reports what there is.
  template <class Token>
  auto async_wait_readable(Token&& token) {
    return drive<false>(
        [this, waited = false]() mutable -> Step {
          if (waited || read_would_not_wait()) return {};
          waited = true;
          return {Want::Read, {}, 0};
        },
        std::forward<Token>(token));
  }

  // A read would find something without waiting for the socket: bytes the session holds, or a
  // failure or end found before. Asks the socket nothing.
  bool read_would_not_wait() const;

  // What async_read_some would deliver, taken at once from what the session holds and the socket
  // has: 0 bytes and no error where the read would have to wait (try the asynchronous read then).
  // Saves a trip through the executor where bytes are known to follow, as in a busy stream.
  std::size_t read_some_now(std::span<std::uint8_t> into, boost::system::error_code& error);
  // What async_write_some would write, at once: 0 bytes and no error where the write would have
  // to wait. A record the socket took only part of counts once the rest has gone, as there: the
  // caller's next write (of either kind) starts with the same bytes.
  std::size_t write_some_now(std::span<const std::uint8_t> from, boost::system::error_code& error);

  // Each receive takes up to `bytes` off the socket into a buffer of the stream's own, which the
  // session then reads its records from as it needs them, instead of the session's own read-ahead:
  // that moves whatever its buffer still holds to the front at every record it starts, so the
  // more one receive takes, the more it copies. 0 for the session's own. It may change between
  // reads: what the session's own read-ahead already holds is read first.
  void receive_ahead(std::size_t bytes);

  // Gives back the session's record buffers and the stream's own send and receive buffers where
  // they hold no bytes: false when some hold bytes and stay. For a stream whose session keeps its
  // record buffers from record to record (SSL_MODE_RELEASE_BUFFERS cleared), which otherwise keeps
  // them.
  bool release_buffers();

  // While set, the last record of a write may stay with the stream (counted as written) and go
  // out with the records of the next write, in one system call: the caller makes that next write
  // at once. Records held back never exceed kHeldBytes together.
  void set_more_writes_follow(bool follow) { socket_state_.hold_last = follow; }
  bool more_writes_follow() const { return socket_state_.hold_last; }
  static constexpr std::size_t kHeldBytes = 65536;

  // Records that wait with the stream: held back for a following write, or not yet taken whole by
  // the socket.
  bool holds_unsent() const { return socket_state_.holds_unsent(); }
  // Hands the socket what it takes of the records that wait: true once none wait, false while
  // some must wait for the socket or with `error` set when it failed (the write side is then
  // unusable). A writer that left records with the stream for a write that does not come sends
  // them so before it waits for anything else.
  bool flush_now(boost::system::error_code& error);
  // The same, waiting for the socket until every record that waits has gone.
  template <class Token>
  auto async_flush(Token&& token) {
    return drive<false>([this] { return try_flush(); }, std::forward<Token>(token));
  }

  // Writes from the first non-empty buffer as many records as the socket takes without waiting;
  // the bytes of a record count as written once all of it is with the socket (or held back whole
  // by the stream, to go before anything else with the records that follow). A write abandoned
  // while a record is half sent (a cancelled wait) leaves the stream's write side unusable: every
  // later write fails with the abandoning error, since the record's remaining bytes belong to data
  // the caller gave up on.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    const auto buffer = first_buffer<boost::asio::const_buffer>(buffers);
    const std::span<const std::uint8_t> from(static_cast<const std::uint8_t*>(buffer.data()), buffer.size());
    return drive<true>([this, from] { return try_write(from); }, std::forward<Token>(token), /*is_write=*/true);
  }

 private:
  enum class Want : std::uint8_t { Nothing, Read, Write };
  struct Step {
    Want want = Want::Nothing;
    boost::system::error_code error;
    std::size_t bytes = 0;
  };

  // What the socket reported to the TLS session during the last call into it, and the bytes of
  // records the session has handed over that the socket has not taken yet. The session always
  // gets its records accepted whole: it never holds a half-sent record of its own, so a message it
  // sends from inside a read (the answer to the peer's key update) can never collide with one.
  struct SocketState {
    // The descriptor is asked of the socket at each send and receive, never kept: once the socket
    // is closed its number is free, and the next accept of the process takes it (the lowest free
    // number). A read or write that still comes for the closed connection (a reader that resumes
    // after the session closed its socket, a wait that ended together with the one that closed it)
    // then fails with EBADF instead of reaching another connection.
    next_layer_type* socket = nullptr;
    int fd() const { return socket ? socket->native_handle() : -1; }
    SSL* session = nullptr;  // whose modes say whether the stream keeps its buffers
    int error = 0;     // errno of a failed send or receive
    bool eof = false;  // the peer closed its side of the connection
    std::vector<std::uint8_t> unsent;  // empty once the socket has taken it all
    std::size_t unsent_from = 0;
    bool hold_last = false;     // a write's last record may be held back too
    bool held = false;          // the last record was held back
    bool waiting_held = false;  // the bytes that wait are records held back (never offered)
    // What the last receive found: the socket empty (it would block, or gave less than asked for),
    // and whether bytes went out since. Together they say that the peer's answer to what was just
    // sent cannot be there yet.
    bool found_empty = false;
    bool sent_since_receive = false;
    // Set for an asynchronous operation's first try, which goes to the event loop's wait when it
    // finds nothing: its receive is left out when the answer cannot be there yet. The wait re-arms
    // the socket's readiness, so bytes that came meanwhile end it at once.
    bool wait_instead_of_empty_receive = false;
    bool holds_unsent() const { return unsent_from < unsent.size(); }
    // Bytes received ahead (receive_ahead), not yet handed to the session: ahead[ahead_from,
    // ahead_end). The buffer is made when a receive needs it and goes with release_buffers().
    std::size_t ahead_size = 0;
    std::unique_ptr<std::uint8_t[]> ahead;
    std::size_t ahead_from = 0;
    std::size_t ahead_end = 0;
    bool holds_ahead() const { return ahead_from < ahead_end; }
    // Appends bytes behind those waiting, dropping what has gone from the front first.
    void keep_unsent(const std::uint8_t* bytes, std::size_t n) {
      unsent.erase(unsent.begin(), unsent.begin() + static_cast<std::ptrdiff_t>(unsent_from));
      unsent_from = 0;
      unsent.insert(unsent.end(), bytes, bytes + n);
    }
  };

  template <class Buffer, class Buffers>
  static Buffer first_buffer(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const Buffer buffer(*it);
      if (buffer.size() != 0) return buffer;
    }
    return Buffer();
  }

  // One operation: tries the session, waits for the socket when the session asks for it, tries
  // again. A result available at once is delivered through the executor, never from inside the
  // initiating call.
  template <bool WithBytes, class Attempt>
  struct Driver {
    TlsStream* stream;
    Attempt attempt;
    bool is_write = false;
    bool started = false;
    bool posted = false;
    Step result{};

    template <class Self>
    void operator()(Self& self, boost::system::error_code wait_error = {}) {
      if (!posted) {
        if (wait_error) {
          if (is_write) stream->abandon_write(wait_error);
          result = Step{Want::Nothing, wait_error, 0};
        } else {
          // After a wait the socket has reported readiness: what the last receive found is past.
          if (started) stream->socket_state_.found_empty = false;
          stream->socket_state_.wait_instead_of_empty_receive = !started;
          result = attempt();
          stream->socket_state_.wait_instead_of_empty_receive = false;
          if (result.want != Want::Nothing) {
            started = true;
            const auto wait = result.want == Want::Read ? next_layer_type::wait_read : next_layer_type::wait_write;
            stream->socket_.async_wait(wait, std::move(self));
            return;
          }
          if (!started) {
            started = posted = true;
            boost::asio::post(std::move(self));
            return;
          }
        }
      }
      if constexpr (WithBytes) {
        self.complete(result.error, result.bytes);
      } else {
        self.complete(result.error);
      }
    }
  };

  template <bool WithBytes, class Attempt, class Token>
  auto drive(Attempt attempt, Token&& token, bool is_write = false) {
    using Signature = std::conditional_t<WithBytes, void(boost::system::error_code, std::size_t),
                                         void(boost::system::error_code)>;
    return boost::asio::async_compose<Token, Signature>(Driver<WithBytes, Attempt>{this, std::move(attempt), is_write},
                                                        token, socket_);
  }

  Step try_handshake(handshake_type type);
  Step try_shutdown();
  Step try_read(std::span<std::uint8_t> into);
  Step try_write(std::span<const std::uint8_t> from);
  Step try_flush();
  void abandon_write(const boost::system::error_code& error);

  // Binds the session to the socket on first use; the socket's error when it is not open.
  boost::system::error_code attach();
  // Turns an unsuccessful result of a session call into a wait or an error.
  Step outcome(int result);
  // Hands the socket what it takes of the records not sent yet: false with `error` set when the
  // socket failed, false with no error while some remain.
  bool send_unsent(boost::system::error_code& error);
  // The wait (or error) while records wait for the socket; nothing once it has taken them all.
  std::optional<Step> unsent_step();
  // A session call's step, or the wait for the socket while records the call made wait for it.
  Step after_session_call(Step step);
  void begin_call();

  next_layer_type socket_;
  SSL* ssl_ = nullptr;
  SocketState socket_state_;
  bool attached_ = false;
  // Bytes of the caller's data in records not yet fully sent: the caller's next write starts with
  // them, and they count as written once the socket has taken their records.
  std::size_t write_pending_ = 0;
  boost::system::error_code read_error_;   // found after bytes that went out first
  boost::system::error_code write_error_;  // sticky: the write side is unusable

  friend struct TlsSocketBio;
};

}  // namespace trovane::mesh::transport
