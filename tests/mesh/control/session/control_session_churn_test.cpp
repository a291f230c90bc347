// Many short control sessions at once, from several threads, each ending at its own point. The
// descriptor of a connection that has just closed is the lowest free number, which the next accept
// takes: whatever an ended session still read or wrote at that number would reach a connection
// that did nothing wrong, and show there as a failed TLS handshake or a frame of another session.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mesh/control/session/control_session_support.hpp"
#include "mesh/wire/constants.hpp"
#include "support/log_capture.hpp"

namespace trovane::mesh::control::session {
namespace {

namespace wire = mesh::wire;
using testing::SessionWorld;
using trovane::testing::CapturedLog;
using trovane::testing::ControlTestNode;
using trovane::testing::ControlTestNodeOptions;

// Where a node ends its connection.
enum class Ending : std::uint8_t {
  SilentTcp,             // connects and closes without a byte
  HalfClientHello,       // half a ClientHello, then a reset
  WholeClientHello,      // a ClientHello, then a close before reading the server's answer
  BeforeHello,           // TLS completes; closes before its hello
  AfterChallenge,        // closes on the challenge, without joining
  AfterJoinResult,       // closes as soon as its join result is read, as the nodes that found this did
  ResetAfterJoinResult,  // resets (SO_LINGER 0) as soon as its join result is read
  MidFrame,              // after its first frames, half a frame and a close
  Leave,                 // after its first frames, leaves
};
constexpr int kEndings = 9;

bool cuts_tls(Ending ending) { return ending <= Ending::WholeClientHello; }
bool ends_before_join(Ending ending) { return ending == Ending::BeforeHello || ending == Ending::AfterChallenge; }

constexpr int kThreads = 8;
constexpr int kConnectionsPerThread = 4 * kEndings;
// Each node joins once and resumes after, also while the session of its last connection is still
// ending on the server, which the new one then replaces.
constexpr int kNodesPerThread = 3;

struct Connection {
  Ending ending;
  std::uint16_t port = 0;  // its own; 0 when it never connected
  std::string failure;     // what went wrong that the node did not cause, empty when nothing did
};

// A ClientHello offering the control protocol, as a node's TLS sends it first.
const std::string& client_hello() {
  static const std::string hello = [] {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    const std::string offer = std::string(1, static_cast<char>(wire::kControlAlpn.size())) + std::string(wire::kControlAlpn);
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(offer.data()), static_cast<unsigned int>(offer.size()));
    SSL_set_connect_state(ssl);
    (void)SSL_do_handshake(ssl);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    std::string bytes(data, static_cast<std::size_t>(std::max(size, 0L)));
    SSL_free(ssl);
    SSL_CTX_free(context);
    return bytes;
  }();
  return hello;
}

// A connection that ends inside the TLS handshake, after `bytes`, by a reset or a close.
Connection cut_tls(Ending ending, std::uint16_t server_port) {
  Connection c{ending, 0, {}};
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server_port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    c.failure = std::string("connect: ") + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return c;
  }
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) c.port = ntohs(local.sin_port);
  const std::string& hello = client_hello();
  std::string_view bytes;
  if (ending == Ending::HalfClientHello) bytes = std::string_view(hello).substr(0, hello.size() / 2);
  if (ending == Ending::WholeClientHello) bytes = hello;
  if (!bytes.empty() && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    c.failure = std::string("send: ") + std::strerror(errno);
  }
  if (ending == Ending::HalfClientHello) {
    const linger abort_on_close{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  }
  ::close(fd);
  return c;
}

struct Identity {
  ControlTestNodeOptions options;
  bool joined = false;
};

// A node's connection through the protocol up to its ending, checking everything it receives.
Connection session(Ending ending, Identity& identity) {
  Connection c{ending, 0, {}};
  auto connected = ControlTestNode::connect(identity.options);
  if (!connected) {
    c.failure = connected.error();
    return c;
  }
  ControlTestNode& node = **connected;
  c.port = node.local_port();
  if (ending == Ending::BeforeHello) return c;
  if (auto challenge = node.hello(); !challenge) {
    c.failure = "hello: " + challenge.error().message();
    return c;
  }
  if (ending == Ending::AfterChallenge) return c;
  auto result = identity.joined ? node.resume() : node.join("open");
  if (!result) {
    c.failure = (identity.joined ? "resume: " : "join: ") + result.error().message();
    return c;
  }
  if (result->node_id != node.node_id()) {
    c.failure = "the join result is another node's";
    return c;
  }
  identity.joined = true;
  if (ending == Ending::AfterJoinResult) return c;
  if (ending == Ending::ResetAfterJoinResult) {
    node.reset();
    return c;
  }
  // The session's first frames, the broadcasts queued before it began among them, up to its
  // relay ticket: each signed by the control, the ticket for this node.
  bool ticket = false;
  for (int i = 0; i < 8 && !ticket; ++i) {
    auto message = node.next();
    if (!message) {
      c.failure = "first frames: " + message.error().message();
      return c;
    }
    if (auto checked = node.check_signature(*message); !checked) {
      c.failure = "first frames: " + checked.error().message();
      return c;
    }
    if (const auto* relay_ticket = std::get_if<wire::RelayTicket>(&message->body)) {
      ticket = true;
      if (relay_ticket->node_id != node.node_id()) c.failure = "the relay ticket is another node's";
    }
  }
  if (!ticket && c.failure.empty()) c.failure = "no relay ticket among the first frames";
  if (ending == Ending::MidFrame) {
    if (auto sent = node.send_raw(std::string("\0\0", 2)); !sent) c.failure = "half a frame: " + sent.error();
  } else if (auto left = node.leave(); !left) {
    c.failure = "leave: " + left.error();
  }
  return c;
}

std::vector<Connection> run_client(int thread, std::uint16_t server_port, const SessionWorld& world) {
  std::vector<Identity> identities;
  for (int n = 0; n < kNodesPerThread; ++n) {
    const int index = thread * kNodesPerThread + n;
    Identity identity{world.options("churn-" + std::to_string(index), 0)};
    identity.options.key_seed = 1000 + static_cast<std::uint32_t>(index);
    identities.push_back(std::move(identity));
  }
  std::vector<Connection> out;
  for (int i = 0; i < kConnectionsPerThread; ++i) {
    // Each thread goes through the endings from a point of its own, so that all of them happen at
    // once.
    const auto ending = static_cast<Ending>((i + thread) % kEndings);
    if (cuts_tls(ending)) {
      out.push_back(cut_tls(ending, server_port));
    } else {
      out.push_back(session(ending, identities[static_cast<std::size_t>(i % kNodesPerThread)]));
    }
  }
  return out;
}

std::uint16_t port_of(const nlohmann::json& peer) {
  if (!peer.is_string()) return 0;
  const std::string text = peer.get<std::string>();
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return 0;
  return static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1)));
}

// What the server logged that no node caused: a warning about a connection whose node did not end
// it there, a session that ended on anything but a closed connection, a leave or its replacement,
// or any other warning.
std::vector<std::string> unexplained(const CapturedLog& log, const std::set<std::uint16_t>& tls_cut,
                                     const std::set<std::uint16_t>& before_join) {
  std::vector<std::string> found;
  for (const nlohmann::json& line : log.lines()) {
    const nlohmann::json& fields = line["fields"];
    const std::string message = fields.value("message", "");
    const std::uint16_t port = port_of(fields.value("peer", nlohmann::json()));
    bool explained = true;
    if (message.starts_with("control TLS handshake")) {
      explained = tls_cut.contains(port);
    } else if (message.starts_with("control protocol handshake")) {
      explained = before_join.contains(port);
    } else if (message == "control session ended abnormally") {
      explained = fields.value("termination", "").find("tls io closed: ") != std::string::npos;
    } else if (message == "session push queue unavailable; removed it so the client reconverges on reconnect") {
      // A broadcast that reached a session which had just ended, before the hub heard of its end.
      explained = true;
    } else if (line.value("level", "") != "INFO" && line.value("level", "") != "DEBUG") {
      explained = false;
    }
    if (!explained) found.push_back(line.dump());
  }
  return found;
}

TEST(ControlSessionChurn, EveryConnectionSeesOnlyItsOwnBytesWhileShortSessionsEndAtEveryPoint) {
  CapturedLog log;
  std::vector<std::vector<Connection>> results(kThreads);
  {
    SessionWorld world({testing::test_ticket_issuer(), {}}, 4);
    world.start_event_loop();
    world.start();
    const std::uint16_t port = world.acceptor->local_endpoint().port();
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t) {
      clients.emplace_back([&, t] { results[static_cast<std::size_t>(t)] = run_client(t, port, world); });
    }
    for (auto& client : clients) client.join();
  }
  // The world has stopped: every session has ended and logged its end.
  std::set<std::uint16_t> tls_cut, before_join;
  std::size_t connections = 0;
  for (const auto& thread : results) {
    for (const Connection& c : thread) {
      ++connections;
      EXPECT_TRUE(c.failure.empty()) << "ending " << static_cast<int>(c.ending) << ", port " << c.port << ": "
                                     << c.failure;
      if (cuts_tls(c.ending)) tls_cut.insert(c.port);
      if (ends_before_join(c.ending)) before_join.insert(c.port);
    }
  }
  EXPECT_EQ(connections, static_cast<std::size_t>(kThreads * kConnectionsPerThread));
  for (const std::string& line : unexplained(log, tls_cut, before_join)) ADD_FAILURE() << "server logged: " << line;
}

}  // namespace
}  // namespace trovane::mesh::control::session
