#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>

#include <chrono>
#include <optional>

#include "runtime/tcp_listener.hpp"

namespace trovane::runtime {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// One loop driven by the test, a listener on loopback and the accept's outcome.
class AcceptConnectionTest : public ::testing::Test {
 public:
  // A listener made as the services make theirs, or a plain blocking one as Asio opens it.
  tcp::acceptor listener(bool as_services_bind) {
    const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    if (!as_services_bind) return tcp::acceptor(ctx, loopback);
    auto bound = bind_tcp_listener(ctx.get_executor(), loopback);
    EXPECT_TRUE(bound.has_value());
    return std::move(*bound);
  }

  void start(tcp::acceptor& from, asio::cancellation_slot cancel = {}) {
    async_accept_connection(from, socket, peer,
                            asio::bind_cancellation_slot(cancel, [this](boost::system::error_code ec) { outcome = ec; }));
  }

  // Runs the loop until the accept has completed (or nothing is left to run).
  void finish() {
    while (!outcome && ctx.run_one_for(std::chrono::seconds(10)) != 0) {
    }
  }

  asio::io_context ctx;
  tcp::socket socket{ctx};
  tcp::endpoint peer;
  std::optional<boost::system::error_code> outcome;
};

TEST_F(AcceptConnectionTest, TakesAWaitingOrALaterConnectionCloseOnExecWithThePeerAddress) {
  for (const bool as_services_bind : {true, false}) {
    for (const bool already_waiting : {true, false}) {
      SCOPED_TRACE(testing::Message() << "services' listener " << as_services_bind << ", connection waiting "
                                      << already_waiting);
      ctx.restart();
      socket = tcp::socket(ctx);
      outcome.reset();
      tcp::acceptor from = listener(as_services_bind);
      asio::io_context client_ctx;
      tcp::socket client(client_ctx);
      if (already_waiting) client.connect(from.local_endpoint());
      start(from);
      // The socket opens with the completion, never from inside the call; the call never blocks
      // on a listener with nothing waiting.
      EXPECT_FALSE(socket.is_open());
      ctx.poll();
      if (!already_waiting) {
        EXPECT_FALSE(outcome.has_value());
        client.connect(from.local_endpoint());
      }
      finish();
      ASSERT_TRUE(outcome.has_value());
      EXPECT_FALSE(*outcome) << outcome->message();
      ASSERT_TRUE(socket.is_open());
      EXPECT_EQ(peer, client.local_endpoint());
      const int flags = ::fcntl(socket.native_handle(), F_GETFD);
      EXPECT_NE(flags & FD_CLOEXEC, 0) << "a child process would inherit the connection";
      // The socket serves as any other: what the client sends arrives.
      const char byte = 'x';
      asio::write(client, asio::buffer(&byte, 1));
      char got = 0;
      EXPECT_EQ(asio::read(socket, asio::buffer(&got, 1)), 1u);
      EXPECT_EQ(got, 'x');
    }
  }
}

TEST_F(AcceptConnectionTest, ACancelledWaitEndsWithOperationAbortedAndNoSocket) {
  tcp::acceptor from = listener(true);
  asio::cancellation_signal cancel;
  start(from, cancel.slot());
  ctx.poll();
  ASSERT_FALSE(outcome.has_value());
  cancel.emit(asio::cancellation_type::terminal);
  finish();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, asio::error::operation_aborted);
  EXPECT_FALSE(socket.is_open());
}

TEST_F(AcceptConnectionTest, AClosedListenerFailsWithItsError) {
  tcp::acceptor from = listener(true);
  from.close();
  start(from);
  finish();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, asio::error::bad_descriptor);
  EXPECT_FALSE(socket.is_open());
}

}  // namespace
}  // namespace trovane::runtime
