#include "mesh/transport/tls_stream.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

namespace trovane::mesh::transport {

namespace asio = boost::asio;
using boost::system::error_code;

// Set while a write hands the session a record with more of the caller's data behind it: the
// socket layer holds the record back and sends it together with the next one in one system call,
// marked MSG_MORE while more follow, so that the kernel sends the records on together with the
// write's last one (one transmission and one wake-up of the peer instead of one per record). Only
// the thread inside that write sees it set.
thread_local bool more_follows = false;

// The session's socket layer: send and receive on the descriptor. A record the socket does not
// take whole keeps its rest with the stream until it does (no other bytes go out before it), so
// the session sees every record it writes accepted. A send never raises SIGPIPE (the process may
// not ignore it), and what the socket reported stays with the stream, where the session's errors
// are told apart.
struct TlsSocketBio {
  static TlsStream::SocketState& state(BIO* bio) { return *static_cast<TlsStream::SocketState*>(BIO_get_data(bio)); }

  static int write(BIO* bio, const char* data, int len) {
    BIO_clear_retry_flags(bio);
    auto& s = state(bio);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    const auto size = static_cast<std::size_t>(len);
    // What waits goes first, the record behind it in the same call.
    const std::size_t waiting = s.unsent.size() - s.unsent_from;
    const bool follows = more_follows || s.hold_last;
    if (follows && (waiting == 0 || s.waiting_held) && waiting + size <= TlsStream::kHeldBytes) {
      // Held back and sent together with the records that follow, in one system call. A stream
      // that keeps its record buffers (a busy one) makes the room for all of them at once and keeps
      // it: grown record by record, the buffer would copy the records held so far again at each
      // step. One that gives its buffers back holds a record or two at a time (a control session's
      // turn), and many such streams may keep what they hold while their sends stay partial: its
      // buffer grows with what it holds.
      constexpr std::size_t kRoom = TlsStream::kHeldBytes + SSL3_RT_MAX_PACKET_SIZE;
      const bool keeps_buffers = (SSL_get_mode(s.session) & SSL_MODE_RELEASE_BUFFERS) == 0;
      if (keeps_buffers && s.unsent.capacity() < kRoom) s.unsent.reserve(kRoom);
      s.keep_unsent(bytes, size);
      s.waiting_held = s.held = true;
      return len;
    }
    s.waiting_held = s.held = false;
    iovec parts[2] = {{s.unsent.data() + s.unsent_from, waiting}, {const_cast<char*>(data), size}};
    msghdr message{};
    message.msg_iov = waiting == 0 ? parts + 1 : parts;
    message.msg_iovlen = waiting == 0 ? 1 : 2;
    std::size_t sent = 0;
    const ssize_t n = ::sendmsg(s.fd(), &message, MSG_NOSIGNAL | (follows ? MSG_MORE : 0));
    if (n >= 0) {
      sent = static_cast<std::size_t>(n);
      s.sent_since_receive = s.sent_since_receive || n > 0;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      s.error = errno;
      return -1;
    }
    if (sent < waiting) {
      s.unsent_from += sent;
      s.keep_unsent(bytes, size);
      return len;
    }
    s.unsent_from += waiting;
    sent -= waiting;
    if (sent < size) s.keep_unsent(bytes + sent, size - sent);
    return len;
  }

  // Hands the session what was received ahead, up to `len` bytes.
  static int hand_over_ahead(TlsStream::SocketState& s, char* data, int len) {
    const std::size_t n = std::min(static_cast<std::size_t>(len), s.ahead_end - s.ahead_from);
    std::memcpy(data, s.ahead.get() + s.ahead_from, n);
    s.ahead_from += n;
    return static_cast<int>(n);
  }

  static int read(BIO* bio, char* data, int len) {
    BIO_clear_retry_flags(bio);
    auto& s = state(bio);
    if (s.holds_ahead()) return hand_over_ahead(s, data, len);
    if (s.wait_instead_of_empty_receive && s.found_empty && s.sent_since_receive) {
      // The last receive emptied the socket and this side has sent since: the answer is not
      // there yet. The operation waits for it without asking the socket first.
      BIO_set_retry_read(bio);
      return -1;
    }
    const bool ahead = s.ahead_size > static_cast<std::size_t>(len);
    if (ahead && !s.ahead) s.ahead = std::make_unique_for_overwrite<std::uint8_t[]>(s.ahead_size);
    const std::size_t asked = ahead ? s.ahead_size : static_cast<std::size_t>(len);
    const ssize_t n = ::recv(s.fd(), ahead ? reinterpret_cast<char*>(s.ahead.get()) : data, asked, 0);
    s.sent_since_receive = false;
    s.found_empty = n < static_cast<ssize_t>(asked);
    if (n > 0 && ahead) {
      s.ahead_from = 0;
      s.ahead_end = static_cast<std::size_t>(n);
      return hand_over_ahead(s, data, len);
    }
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
      s.eof = true;
      return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      BIO_set_retry_read(bio);
    } else {
      s.error = errno;
    }
    return -1;
  }

  static long control(BIO* bio, int command, long, void*) {
    switch (command) {
      case BIO_CTRL_FLUSH: return 1;
      case BIO_CTRL_EOF: return state(bio).eof ? 1 : 0;
      default: return 0;
    }
  }

  static int create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }

  static const BIO_METHOD* method() {
    static const BIO_METHOD* const m = [] {
      BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "trovane tls socket");
      if (!made || !BIO_meth_set_write(made, &write) || !BIO_meth_set_read(made, &read) ||
          !BIO_meth_set_ctrl(made, &control) || !BIO_meth_set_create(made, &create)) {
        throw std::runtime_error("TLS socket layer could not be set up");
      }
      return made;
    }();
    return m;
  }
};

TlsStream::TlsStream(next_layer_type socket, asio::ssl::context& context)
    : socket_(std::move(socket)), ssl_(SSL_new(context.native_handle())) {
  if (!ssl_) throw std::runtime_error("TLS session could not be created");
  // Idle sessions give their record buffers back; a write may return after each record and go
  // on from a buffer at another address (the caller's buffer moves on as bytes are accepted).
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A receive takes whatever the socket holds, many records at once, instead of a header and a
  // body per record.
  SSL_set_read_ahead(ssl_, 1);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

error_code TlsStream::attach() {
  if (attached_) return {};
  if (!socket_.is_open()) return asio::error::bad_descriptor;
  error_code error;
  socket_.non_blocking(true, error);
  if (error) return error;
  BIO* bio = BIO_new(TlsSocketBio::method());
  if (!bio) return asio::error::no_memory;
  socket_state_.socket = &socket_;
  socket_state_.session = ssl_;
  BIO_set_data(bio, &socket_state_);
  SSL_set_bio(ssl_, bio, bio);
  attached_ = true;
  return {};
}

void TlsStream::begin_call() {
  // The session's calls report through the thread's error queue, which must be empty before each
  // of them. It almost always is already, and emptying it walks every one of its slots: only a
  // queue that holds something is emptied.
  if (ERR_peek_error() != 0) ERR_clear_error();
  socket_state_.error = 0;
}

TlsStream::Step TlsStream::outcome(int result) {
  const int kind = SSL_get_error(ssl_, result);
  switch (kind) {
    case SSL_ERROR_WANT_READ: return {Want::Read, {}, 0};
    case SSL_ERROR_WANT_WRITE: return {Want::Write, {}, 0};
    case SSL_ERROR_ZERO_RETURN: return {Want::Nothing, asio::error::eof, 0};
    case SSL_ERROR_SYSCALL:
    case SSL_ERROR_SSL: {
      const unsigned long code = ERR_get_error();
      if (socket_state_.error != 0) return {Want::Nothing, error_code(socket_state_.error, boost::system::system_category()), 0};
      // The connection ended without the peer's close_notify.
      if ((code == 0 && socket_state_.eof) ||
          (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
        return {Want::Nothing, asio::ssl::error::stream_truncated, 0};
      }
      if (code != 0) return {Want::Nothing, error_code(static_cast<int>(code), asio::error::get_ssl_category()), 0};
      return {Want::Nothing, asio::ssl::error::unspecified_system_error, 0};
    }
    default: return {Want::Nothing, asio::ssl::error::unexpected_result, 0};
  }
}

bool TlsStream::send_unsent(error_code& error) {
  auto& s = socket_state_;
  s.waiting_held = false;
  // Called after every read and write: mostly nothing waits, and nothing is to be given back.
  if (s.unsent.empty()) return true;
  while (s.holds_unsent()) {
    const ssize_t n = ::send(s.fd(), s.unsent.data() + s.unsent_from, s.unsent.size() - s.unsent_from, MSG_NOSIGNAL);
    if (n > 0) {
      s.unsent_from += static_cast<std::size_t>(n);
      s.sent_since_receive = true;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      error = error_code(errno, boost::system::system_category());
      return false;
    } else {
      return false;
    }
  }
  s.unsent.clear();
  s.unsent_from = 0;
  // An idle stream holds no buffer; one that keeps its record buffers keeps this one too.
  if ((SSL_get_mode(ssl_) & SSL_MODE_RELEASE_BUFFERS) != 0) s.unsent.shrink_to_fit();
  return true;
}

std::optional<TlsStream::Step> TlsStream::unsent_step() {
  error_code error;
  if (send_unsent(error)) return std::nullopt;
  if (error) return Step{Want::Nothing, error, 0};
  return Step{Want::Write, {}, 0};
}

TlsStream::Step TlsStream::after_session_call(Step step) {
  if (step.error) return step;
  if (auto wait = unsent_step()) return *wait;
  return step;
}

bool TlsStream::read_would_not_wait() const {
  // A failure kept from the last read, records (or parts of them) the session already took off the
  // socket, the peer's close_notify or the end of the connection: none of them makes the socket
  // readable again.
  if (read_error_) return true;
  if (!attached_) return true;
  return SSL_has_pending(ssl_) == 1 || socket_state_.holds_ahead() || (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0 ||
         socket_state_.eof;
}

TlsStream::Step TlsStream::try_handshake(handshake_type type) {
  if (!attached_) {
    if (const auto error = attach()) return {Want::Nothing, error, 0};
    if (type == asio::ssl::stream_base::server) {
      SSL_set_accept_state(ssl_);
    } else {
      SSL_set_connect_state(ssl_);
    }
  }
  if (auto wait = unsent_step()) return *wait;
  begin_call();
  const int result = SSL_do_handshake(ssl_);
  return after_session_call(result == 1 ? Step{} : outcome(result));
}

TlsStream::Step TlsStream::try_shutdown() {
  if (!attached_) return {Want::Nothing, asio::error::not_connected, 0};
  if (auto wait = unsent_step()) return *wait;
  begin_call();
  int result = SSL_shutdown(ssl_);
  // 0: our close_notify is out; the second call waits for the peer's.
  if (result == 0) result = SSL_shutdown(ssl_);
  return after_session_call(result == 1 ? Step{} : outcome(result));
}

TlsStream::Step TlsStream::try_read(std::span<std::uint8_t> into) {
  if (read_error_) return {Want::Nothing, std::exchange(read_error_, {}), 0};
  if (into.empty()) return {};
  if (!attached_) return {Want::Nothing, asio::error::not_connected, 0};
  // What a read makes the session send (the answer to a key update) goes out as far as the socket
  // takes it; a failing socket shows on the write side. Records a writer held back for its next
  // write stay for it: a record the session sends goes out with them.
  struct SendAfterwards {
    TlsStream& stream;
    ~SendAfterwards() {
      if (stream.socket_state_.waiting_held) return;
      error_code ignored;
      stream.send_unsent(ignored);
    }
  } const send_afterwards{*this};
  std::size_t total = 0;
  for (;;) {
    begin_call();
    std::size_t n = 0;
    const int result = SSL_read_ex(ssl_, into.data() + total, into.size() - total, &n);
    if (result == 1) {
      total += n;
      // Records already received are handed over in the same wake-up; the socket is asked again
      // by the next read.
      if (total == into.size() || !(SSL_has_pending(ssl_) == 1 || socket_state_.holds_ahead())) {
        return {Want::Nothing, {}, total};
      }
      continue;
    }
    Step step = outcome(result);
    if (total == 0) return step;
    if (step.error) read_error_ = step.error;
    return {Want::Nothing, {}, total};
  }
}

TlsStream::Step TlsStream::try_write(std::span<const std::uint8_t> from) {
  if (write_error_) return {Want::Nothing, write_error_, 0};
  if (from.empty()) return {};
  if (!attached_) return {Want::Nothing, asio::error::not_connected, 0};
  // Records held back go with the first record of this write.
  if (auto wait = socket_state_.waiting_held ? std::nullopt : unsent_step()) {
    if (wait->error) write_error_ = wait->error;
    return *wait;
  }
  // The records of the bytes the caller's data starts with are all sent now.
  std::size_t total = std::min(std::exchange(write_pending_, 0), from.size());
  while (total < from.size()) {
    begin_call();
    // A record carries at most SSL3_RT_MAX_PLAIN_LENGTH bytes.
    more_follows = from.size() - total > SSL3_RT_MAX_PLAIN_LENGTH;
    std::size_t n = 0;
    const int result = SSL_write_ex(ssl_, from.data() + total, from.size() - total, &n);
    more_follows = false;
    if (result != 1) {
      Step step = outcome(result);
      if (step.want == Want::Nothing) write_error_ = step.error;
      if (total == 0) return step;
      return {Want::Nothing, {}, total};
    }
    // A record held back is whole with the stream, and goes before anything else.
    if (!socket_state_.held) {
      if (auto wait = unsent_step()) {
        if (wait->error) {
          write_error_ = wait->error;
        } else {
          // The record is partly sent: its bytes count once the rest is, and the caller's next
          // write starts with them.
          write_pending_ = n;
        }
        if (total == 0) return *wait;
        return {Want::Nothing, {}, total};
      }
    }
    total += n;
  }
  return {Want::Nothing, {}, total};
}

TlsStream::Step TlsStream::try_flush() {
  if (write_error_) return {Want::Nothing, write_error_, 0};
  if (auto wait = unsent_step()) {
    if (wait->error) write_error_ = wait->error;
    return *wait;
  }
  return {};
}

bool TlsStream::flush_now(error_code& error) {
  const Step step = try_flush();
  error = step.want == Want::Nothing ? step.error : error_code{};
  return step.want == Want::Nothing && !step.error;
}

std::size_t TlsStream::read_some_now(std::span<std::uint8_t> into, error_code& error) {
  const Step step = try_read(into);
  error = step.want == Want::Nothing ? step.error : error_code{};
  return step.bytes;
}

std::size_t TlsStream::write_some_now(std::span<const std::uint8_t> from, error_code& error) {
  const Step step = try_write(from);
  error = step.want == Want::Nothing ? step.error : error_code{};
  return step.bytes;
}

void TlsStream::receive_ahead(std::size_t bytes) {
  socket_state_.ahead_size = bytes;
  SSL_set_read_ahead(ssl_, bytes == 0 ? 1 : 0);
}

bool TlsStream::release_buffers() {
  auto& s = socket_state_;
  if (!s.holds_unsent()) {
    std::vector<std::uint8_t>().swap(s.unsent);
    s.unsent_from = 0;
  }
  if (!s.holds_ahead()) {
    s.ahead.reset();
    s.ahead_from = s.ahead_end = 0;
  }
  return SSL_free_buffers(ssl_) == 1 && !s.holds_unsent() && !s.holds_ahead();
}

void TlsStream::abandon_write(const error_code& error) {
  if (write_pending_ && !write_error_) write_error_ = error;
}

}  // namespace trovane::mesh::transport
