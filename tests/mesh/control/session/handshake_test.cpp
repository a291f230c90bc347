/*
 * Tests the control server's handshake in two layers. The first is a store-free core, driven step
 * by step through on_hello, on_admission, on_stored_node and on_stored. The second is the same
 * core run against a real store through admit_with_store on a runtime. The core answers a hello
 * with a challenge. It turns a signed join into a write request, or a resume into a node lookup
 * followed by an update request, and it turns the store's answer into an outcome or a refusal.
 * Refusals are compared by the text a node would read, through reply_of, so a change in wording or
 * in which errors stay silent shows up here.
 */
#include "mesh/control/session/handshake.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

#include <cstring>
#include <functional>

#include "commons/crypto/base64.hpp"
#include "commons/crypto/ed25519.hpp"
#include "commons/crypto/hex.hpp"
#include "commons/crypto/node_id.hpp"
#include "mesh/identity/node_identity.hpp"
#include "mesh/store/store_support.hpp"
#include "runtime/runtime.hpp"

namespace trovane::mesh::control::session {
namespace {

using wire::ControlMessage;
using Kind = ControlError::Kind;

// Fixed clock handed to every core; the "expired" token's limit and the checks on now in each
// store write are written against it.
constexpr std::uint64_t kNow = 1000;

// Only byte 0 is overwritten, so different seed bytes give different Ed25519 seeds and so
// different node ids; two Node objects built from the same seed share a key and an id, which
// several cases below rely on.
wire::Bytes32 seed_of(std::uint8_t seed) {
  wire::Bytes32 out{};
  out.fill(seed);
  out[0] = 0x5e;
  return out;
}

// A node as the handshake sees it: its key, its hello, and the messages it would send.
struct Node {
  // The WireGuard key is filled with seed + 0x40, so it differs per seed; the defaults give an
  // edge named "node" with no capabilities.
  explicit Node(std::uint8_t seed, std::string name = "node", std::vector<std::string> roles = {"edge"},
                std::vector<std::string> capabilities = {})
      : key(seed_of(seed)), hello{1, std::move(name), std::move(roles), std::move(capabilities)} {
    wireguard.fill(static_cast<std::uint8_t>(seed + 0x40));
  }
  // The id is derived from the public key alone, so two Node objects with one seed but different
  // names, roles or capabilities still share it.
  wire::NodeId id() const { return commons::crypto::node_id_from_public_key(key.public_key()); }
  // Signs the nonce bytes themselves; a core only accepts the join if it issued the same nonce.
  wire::Join join(const std::vector<std::uint8_t>& nonce, std::string token, std::vector<std::string> routes = {}) const {
    return wire::Join{std::move(token), key.public_key(), key.sign(nonce), wireguard, std::move(routes)};
  }
  // A resume carries the id rather than the key, so the core must fetch the stored key before it
  // can check the signature.
  wire::Resume resume(const std::vector<std::uint8_t>& nonce) const {
    return wire::Resume{id(), key.sign(nonce), wireguard, 0, 0};
  }
  commons::crypto::Ed25519SigningKey key;
  wire::Hello hello;
  wire::Bytes32 wireguard{};
};

// The control server as the handshake core reads it: its identity, the static tokens and the pool.
// No store: the core only says what it wants of one.
class HandshakeCoreTest : public ::testing::Test {
 protected:
  HandshakeCoreTest() {
    // Each token is stored under its hash, the same value the core puts into a join write, so
    // describe can map a hash back to a name. As the cases below show, "gw" admits only the roles
    // edge and gateway, "once" is refused as consumed after one join, and "expired", whose limit
    // is kNow - 1 (999), is refused as expired.
    auto add = [&](std::string token, store::StaticJoinTokenPolicy policy) {
      tokens[store::hash_join_token(token)] = std::move(policy);
    };
    add("open", {{}, {}, true, 0});
    add("gw", {{"edge", "gateway"}, {}, true, 0});
    add("once", {{}, 1, false, 0});
    add("expired", {{}, {}, true, kNow - 1});
    server.identity = std::make_shared<identity::NodeIdentity>(seed_of(0xc0));
    server.static_join_tokens = std::make_shared<const store::StaticJoinTokenMap>(tokens);
    server.address_pool = store::Ipv4Network{10u << 24, 24};
  }

  store::StaticJoinTokenMap tokens;
  ControlServer server;
  // 32 bytes of 0xab, the nonce every core in this file issues; sharing it lets a case sign its
  // join or resume before its core exists.
  std::vector<std::uint8_t> nonce{std::vector<std::uint8_t>(32, 0xab)};
};

// The core over a real store, admitted as a session admits.
class HandshakeTest : public HandshakeCoreTest {
 protected:
  HandshakeTest() {
    // The fixture owns the store, so the shared pointer gets a deleter that does nothing;
    // otherwise the server would delete the fixture's store when its last copy is destroyed.
    server.store = std::shared_ptr<store::ControlStore>(&fixture.store(), [](store::ControlStore*) {});
  }

  // Hello then the second message, admitted as a session does (awaited on the runtime); the
  // failure or the outcome.
  std::expected<HandshakeOutcome, ControlError> run(const Node& node, const ControlMessage& second) {
    ControlHandshake core(server, kNow, nonce);
    // A refused hello is returned as is, so run gives the same errors on_hello does.
    auto challenge = core.on_hello({node.hello});
    if (!challenge) return std::unexpected(challenge.error());
    // The coroutine lambda captures nothing and takes core, store and message as parameters, so
    // its frame holds references to them; block_on waits for it to finish while they are still
    // alive.
    return rt.block_on(
        [](ControlHandshake& core, store::ControlStore& store,
           const ControlMessage& second) -> boost::asio::awaitable<std::expected<HandshakeOutcome, ControlError>> {
          // admit_with_store performs the lookup and write the core asks for and feeds the answers
          // back to it.
          auto admit = admit_with_store(core, store, second);
          co_return co_await std::move(admit);
        }(core, fixture.store(), second));
  }
  std::expected<HandshakeOutcome, ControlError> join(const Node& node, std::string token,
                                                     std::vector<std::string> routes = {}) {
    return run(node, {node.join(nonce, std::move(token), std::move(routes))});
  }

  store::testing::StoreFixture fixture;
  runtime::Runtime rt{1, 2};
};

// The text the node would read: the error message's code and text, or "<silent>" for a close
// without one.
std::string reply_of(const ControlError& error) {
  // control_error_to_wire gives no value for errors a node is never told; those print as "<silent:
  // ...>" with the internal message so cases can still tell them apart.
  auto wire_form = wire::control_error_to_wire(error);
  if (!wire_form) return "<silent: " + error.message() + ">";
  // For example, a consumed token gives "JoinTokenConsumed / JoinTokenConsumed", and a retryable
  // error gains a trailing " / retryable".
  return wire_form->code + " / " + wire_form->message + (wire_form->retryable ? " / retryable" : "");
}

TEST_F(HandshakeCoreTest, HelloIsCheckedBeforeAnyChallenge) {
  struct Case {
    std::vector<std::string> roles;
    std::string name;
    std::string reply;
  };
  // The name cases pin the bounds. An empty name, a leading or trailing dash, upper case and 64
  // characters are refused silently, while "a", "a-1" and 63 characters pass. A duplicated role,
  // exit and relay are refused with a role mismatch the node does see. An empty reply means a
  // challenge was issued.
  const Case cases[] = {
      {{"edge"}, "", "<silent: transport closed: invalid node_name: >"},
      {{"edge"}, "-a", "<silent: transport closed: invalid node_name: -a>"},
      {{"edge"}, "a-", "<silent: transport closed: invalid node_name: a->"},
      {{"edge"}, "A1", "<silent: transport closed: invalid node_name: A1>"},
      {{"edge"}, std::string(64, 'a'), "<silent: transport closed: invalid node_name: " + std::string(64, 'a') + ">"},
      {{"edge", "edge"}, "a", "JoinTokenRoleMismatch / JoinTokenRoleMismatch"},
      {{"exit"}, "a", "JoinTokenRoleMismatch / JoinTokenRoleMismatch"},
      {{"relay"}, "a", "JoinTokenRoleMismatch / JoinTokenRoleMismatch"},
      {{"edge"}, "a", ""},
      {{"edge"}, "a-1", ""},
      {{"edge"}, std::string(63, 'a'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh core per case, since a refused hello leaves a core that must not be stepped again.
    ControlHandshake core(server, kNow, nonce);
    auto challenge = core.on_hello({wire::Hello{1, c.name, c.roles, {}}});
    EXPECT_EQ(challenge ? std::string() : reply_of(challenge.error()), c.reply);
  }
  // Anything but a hello first ends the connection without an answer.
  const Node node(1);
  // Each kind other than hello is refused silently, with the received kind named in the message.
  const std::pair<ControlMessage, std::string_view> wrong_first[] = {
      {{wire::Leave{"x"}}, "transport closed: expected hello, got leave"},
      {{node.join(nonce, "open")}, "transport closed: expected hello, got join"},
      {{node.resume(nonce)}, "transport closed: expected hello, got resume"},
      {{wire::Heartbeat{}}, "transport closed: expected hello, got heartbeat"},
  };
  for (const auto& [message, text] : wrong_first) {
    SCOPED_TRACE(text);
    ControlHandshake core(server, kNow, nonce);
    auto wrong = core.on_hello(message);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(reply_of(wrong.error()), "<silent: " + std::string(text) + ">");
  }
}

TEST_F(HandshakeCoreTest, ChallengeCarriesNonceIdentityTimeAndNegotiatedCapabilities) {
  ControlHandshake core(server, kNow, nonce);
  auto challenge =
      core.on_hello({wire::Hello{1, "a", {"edge"}, {"x", "liveness_v1", "direct_path_v1", "liveness_v1"}}});
  ASSERT_TRUE(challenge.has_value());
  EXPECT_EQ(challenge->nonce, nonce);
  EXPECT_EQ(challenge->control_node_id, server.identity->node_id());
  EXPECT_EQ(challenge->control_public_key, server.identity->ed25519_public_key());
  // The challenge's time is the one given to the core's constructor.
  EXPECT_EQ(challenge->server_unix_seconds, 1000);
  EXPECT_EQ(challenge->capabilities, (std::vector<std::string>{"direct_path_v1", "liveness_v1"}));
}

std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  // A comma goes before every item but the first, detected by the string already being longer than
  // "["; {"a","b"} gives "[a,b]" and an empty list gives "[]".
  for (const std::string& item : items) out += (out.size() > 1 ? "," : "") + item;
  return out + "]";
}

using StoredNode = std::expected<std::optional<store::NodeRecord>, store::ControlStoreError>;

// A node as the store keeps it after its join, for the resume cases.
store::NodeRecord stored_record(const Node& node, std::vector<std::string> roles) {
  store::NodeRecord record;
  record.node_id = node.id();
  record.ed25519_public_key = node.key.public_key();
  record.wireguard_public_key = commons::crypto::hex_encode(node.wireguard);
  record.node_name = node.hello.node_name;
  record.roles = std::move(roles);
  record.mesh_ip = 0x0a000007;
  return record;
}

TEST_F(HandshakeCoreTest, AdmissionGivesTheStoreWriteOrTheRefusal) {
  // What the core asked the store to write, in words; the arguments every write shares (node id,
  // keys, time, the server's tokens and pool) are checked in the loop.
  const auto describe = [&](const StoreWrite& write) -> std::string {
    // Only "open", "gw" and "nope" can be named; any other hash prints as "?".
    if (const auto* join = std::get_if<FirstJoinWrite>(&write.write)) {
      std::string token = "?";
      for (const char* name : {"open", "gw", "nope"}) {
        if (join->token_hash == store::hash_join_token(name)) token = name;
      }
      return "join " + join->request.node_name + " with " + token + " as " + list_text(join->request.roles) +
             " capabilities " + list_text(join->request.capabilities) + " routes " +
             list_text(join->request.advertised_routes);
    }
    // Any write that is not a first join must be a resume update; std::get throws otherwise, which
    // fails the case.
    const auto& update = std::get<store::ResumeUpdate>(write.write);
    std::string roles = "roles kept";
    // A resume without role_transition leaves the stored roles as they are.
    if (update.role_transition) {
      roles = list_text(update.role_transition->previous_roles) + " -> " + list_text(update.role_transition->new_roles);
    }
    return "resume capabilities " + list_text(update.capabilities) + ", " + roles;
  };

  using Second = std::function<ControlMessage(const Node&, const std::vector<std::uint8_t>& nonce)>;
  // Each builder returns a function of node and nonce, so a message is built and signed only once
  // the loop supplies the case's node.
  const auto join_with = [](std::string token, std::vector<std::string> routes = {}) -> Second {
    return [=](const Node& n, const std::vector<std::uint8_t>& nonce) -> ControlMessage {
      return {n.join(nonce, token, routes)};
    };
  };
  const auto join_changed = [](std::function<void(wire::Join&)> change) -> Second {
    return [=](const Node& n, const std::vector<std::uint8_t>& nonce) -> ControlMessage {
      wire::Join join = n.join(nonce, "open");
      change(join);
      return {join};
    };
  };
  const Second resume = [](const Node& n, const std::vector<std::uint8_t>& nonce) -> ControlMessage {
    return {n.resume(nonce)};
  };
  const Second resume_signed_by_other = [](const Node& n, const std::vector<std::uint8_t>& nonce) -> ControlMessage {
    wire::Resume message = n.resume(nonce);
    // Node(2) has a different key from the node whose id the resume carries, so the signature is
    // well formed but made by the wrong key.
    message.challenge_signature = Node(2).key.sign(nonce);
    return {message};
  };
  const auto message_of = [](ControlMessage message) -> Second {
    return [=](const Node&, const std::vector<std::uint8_t>&) { return message; };
  };
  // edge and gateway share seed 1 and so one node id, differing only in roles and capabilities;
  // the hello's "x" is dropped by negotiation, leaving [liveness_v1].
  const Node edge(1, "alpha", {"edge"}, {"liveness_v1", "x"});
  const Node gateway(1, "alpha", {"gateway", "edge"});
  const std::string rejected = "RouteAdvertiseRejected / RouteAdvertiseRejected: ";
  const std::string engine_text =
      store::ControlStoreError::engine(store::ControlStoreError::Kind::EngineStorage, "disk gone").message();

  struct Case {
    std::string_view name;
    // A reference to edge or gateway, both of which outlive the cases array.
    const Node& node;
    Second second;
    StoredNode stored;  // a resume's node as the store read it
    std::string result;
  };
  const Case cases[] = {
      {"join as an edge",
       edge,
       join_with("open"),
       {},
       "join alpha with open as [edge] capabilities [liveness_v1] routes []"},
      {"gateway routes normalised",
       gateway,
       join_with("gw", {"192.168.7.9/24", "10.9.0.0/16"}),
       {},
       "join alpha with gw as [edge,gateway] capabilities [] routes [10.9.0.0/16,192.168.7.0/24]"},
      // The token is the store's to judge, inside the write's transaction.
      {"token the core does not judge",
       edge,
       join_with("nope"),
       {},
       "join alpha with nope as [edge] capabilities [liveness_v1] routes []"},
      {"routes without gateway",
       edge,
       join_with("open", {"10.1.0.0/16"}),
       {},
       rejected + "advertise_routes require gateway role"},
      {"prefix /7",
       gateway,
       join_with("gw", {"10.0.0.0/7"}),
       {},
       rejected + "prefix /7 < /8 rejected (oversized subnet — would siphon traffic; §8.9 + MI-29 防御)"},
      {"inside the pool",
       gateway,
       join_with("gw", {"10.0.0.128/25"}),
       {},
       rejected + "10.0.0.128/25 overlaps mesh address_pool 10.0.0.0/24"},
      {"overlapping each other",
       gateway,
       join_with("gw", {"10.1.0.0/16", "10.1.2.0/24"}),
       {},
       rejected + "10.1.2.0/24 overlaps advertised route 10.1.0.0/16 from same node"},
      {"not a CIDR", gateway, join_with("gw", {"10.1.0.0"}), {}, rejected + "invalid CIDR `10.1.0.0`"},
      {"join key not a point",
       edge,
       join_changed([](wire::Join& j) { j.ed25519_public_key.fill(0xff); }),
       {},
       "<silent: invalid public key bytes>"},
      {"join signed over another nonce",
       edge,
       join_changed([](wire::Join& j) { j.challenge_signature = Node(1).key.sign(std::vector<std::uint8_t>(32, 0)); }),
       {},
       "<silent: signature verification failed>"},
      {"resume with its roles", edge, resume, stored_record(edge, {"edge"}),
       "resume capabilities [liveness_v1], roles kept"},
      {"resume dropping gateway", edge, resume, stored_record(edge, {"edge", "gateway"}),
       "resume capabilities [liveness_v1], [edge,gateway] -> [edge]"},
      {"resume adding gateway", gateway, resume, stored_record(gateway, {"edge"}),
       "JoinTokenRoleMismatch / JoinTokenRoleMismatch"},
      {"resume with stored roles that do not parse", edge, resume, stored_record(edge, {"edge", "bogus"}),
       "JoinTokenRoleMismatch / JoinTokenRoleMismatch"},
      {"resume of an unknown node", edge, resume, std::optional<store::NodeRecord>{},
       "JoinTokenInvalid / JoinTokenInvalid"},
      {"resume whose node cannot be read", edge, resume,
       std::unexpected(store::ControlStoreError::engine(store::ControlStoreError::Kind::EngineStorage, "disk gone")),
       "<silent: transport closed: store error: " + engine_text + ">"},
      {"resume signed by another key", edge, resume_signed_by_other, stored_record(edge, {"edge"}),
       "<silent: signature verification failed>"},
      {"resume of a stored key that is not a point", edge, resume,
       [&] {
         store::NodeRecord record = stored_record(edge, {"edge"});
         record.ed25519_public_key.fill(0xff);
         return record;
       }(),
       "<silent: invalid public key bytes>"},
      {"hello again",
       edge,
       message_of({edge.hello}),
       {},
       "<silent: transport closed: expected join/resume after challenge, got hello>"},
      {"leave instead of admission",
       edge,
       message_of({wire::Leave{"bye"}}),
       {},
       "<silent: transport closed: expected join/resume after challenge, got leave>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControlHandshake core(server, kNow, nonce);
    ASSERT_TRUE(core.on_hello({c.node.hello}).has_value());
    const ControlMessage second = c.second(c.node, nonce);
    auto step = core.on_admission(second);
    // The initial error is replaced on every branch below; it is there only because the expected
    // must hold a value before them.
    std::expected<StoreWrite, ControlError> write = std::unexpected(ControlError(Kind::TransportClosed));
    if (!step) {
      write = std::unexpected(step.error());
    } else if (const auto* lookup = std::get_if<NodeLookup>(&*step)) {
      EXPECT_EQ(lookup->node_id, c.node.id());
      write = core.on_stored_node(c.stored);
    } else {
      write = std::get<StoreWrite>(*step);
    }
    if (!write) {
      EXPECT_EQ(reply_of(write.error()), c.result);
      continue;
    }
    EXPECT_EQ(describe(*write), c.result);
    EXPECT_EQ(write->node_id, c.node.id());
    // Shared fields are checked here rather than in describe; comparing shared_ptrs compares
    // pointers, so the join must carry the server's own token map object.
    if (const auto* join = std::get_if<FirstJoinWrite>(&write->write)) {
      EXPECT_EQ(join->now, kNow);
      EXPECT_EQ(join->static_join_tokens, server.static_join_tokens);
      EXPECT_EQ(join->address_pool, server.address_pool);
      EXPECT_EQ(join->request.ed25519_public_key, c.node.key.public_key());
      EXPECT_EQ(join->request.wireguard_public_key, commons::crypto::hex_encode(c.node.wireguard));
    } else {
      const auto& update = std::get<store::ResumeUpdate>(write->write);
      EXPECT_EQ(update.now, kNow);
      EXPECT_EQ(update.wireguard_public_key, commons::crypto::hex_encode(c.node.wireguard));
    }
  }
}

TEST_F(HandshakeCoreTest, StoreAnswerGivesTheOutcomeOrTheRefusal) {
  using S = store::ControlStoreError;
  const Node edge(1, "alpha", {"edge"}, {"liveness_v1"});
  // Checked only for being passed through unchanged into the outcome.
  const store::StoreEpochs epochs{7, 3, 9};
  store::NodeRecord stored = stored_record(edge, {"edge"});
  // The core at the point where it waits for the store: after a join, or after a resume's lookup.
  const auto waiting = [&](bool resume) {
    ControlHandshake core(server, kNow, nonce);
    EXPECT_TRUE(core.on_hello({edge.hello}).has_value());
    if (!resume) {
      EXPECT_TRUE(core.on_admission({edge.join(nonce, "open")}).has_value());
    } else {
      EXPECT_TRUE(core.on_admission({edge.resume(nonce)}).has_value());
      EXPECT_TRUE(core.on_stored_node(StoredNode{stored}).has_value());
    }
    return core;
  };
  struct Case {
    std::string_view name;
    bool resume;
    std::expected<void, S> store;
    std::string result;
  };
  // A taken name and an exhausted pool close silently; a consumed token and a disabled node are
  // told to the node; roles changed between lookup and update come back as ControlBusy, marked
  // retryable.
  const Case cases[] = {
      {"joined", false, {}, "admitted"},
      {"resumed", true, {}, "admitted"},
      {"name taken", false, std::unexpected(S::with_text(S::Kind::NodeNameTaken, "alpha")),
       "<silent: node_name `alpha` already taken>"},
      {"token consumed", false, std::unexpected(S::simple(S::Kind::JoinTokenConsumed)),
       "JoinTokenConsumed / JoinTokenConsumed"},
      {"pool exhausted", false, std::unexpected(S::pool_exhausted(server.address_pool, 253)),
       "<silent: transport closed: store error: " + S::pool_exhausted(server.address_pool, 253).message() + ">"},
      {"node disabled", true, std::unexpected(S::simple(S::Kind::NodeDisabled)), "NodeDisabled / NodeDisabled"},
      {"roles changed meanwhile", true, std::unexpected(S::simple(S::Kind::StaleRoles)),
       "ControlBusy / ControlBusy / retryable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControlHandshake core = waiting(c.resume);
    std::expected<HandshakeOutcome, ControlError> outcome = std::unexpected(ControlError(Kind::TransportClosed));
    if (c.resume) {
      // The answer's type follows the path: a resume waits for a ResumeOutcome and a join for a
      // FirstJoinOutcome.
      outcome = c.store ? core.on_stored(std::expected<store::ResumeOutcome, S>(store::ResumeOutcome{stored, epochs}))
                        : core.on_stored(std::expected<store::ResumeOutcome, S>(std::unexpected(c.store.error())));
    } else {
      outcome = c.store ? core.on_stored(std::expected<store::FirstJoinOutcome, S>(
                              store::FirstJoinOutcome{store::TokenUsageRecord{}, epochs, stored}))
                        : core.on_stored(std::expected<store::FirstJoinOutcome, S>(std::unexpected(c.store.error())));
    }
    if (!outcome) {
      EXPECT_EQ(reply_of(outcome.error()), c.result);
      continue;
    }
    EXPECT_EQ(c.result, "admitted");
    // The node as stored, with what was negotiated in the hello.
    EXPECT_EQ(outcome->node_id, edge.id());
    EXPECT_EQ(outcome->capabilities, (std::vector<std::string>{"liveness_v1"}));
    EXPECT_EQ(outcome->roles, stored.roles);
    EXPECT_EQ(outcome->mesh_ip, stored.mesh_ip);
    EXPECT_EQ(outcome->epochs, epochs);
  }
}

// The runner's steps are fixed; a core fed out of turn would judge a message against state it never
// set (no hello's roles, no resume's signature), so it ends the process instead.
TEST_F(HandshakeCoreTest, StepOutOfTurnEndsTheProcess) {
  // The threadsafe style re-runs the test binary for each death check, so the child starts from a
  // fresh process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Node node(1);
  struct Case {
    std::string_view name;
    std::function<void(ControlHandshake&)> steps;
    std::string_view text;
  };
  // Each case must exit with code 101 and print its text. A refused hello counts as no hello, and
  // a core on the join path takes neither a stored node nor a resume's result.
  const Case cases[] = {
      {"admission before hello", [&](ControlHandshake& core) { (void)core.on_admission({node.join(nonce, "open")}); },
       "an admission message out of order"},
      {"admission after a refused hello",
       [&](ControlHandshake& core) {
         (void)core.on_hello({wire::Hello{1, "-", {"edge"}, {}}});
         (void)core.on_admission({node.join(nonce, "open")});
       },
       "an admission message out of order"},
      {"stored node after a join",
       [&](ControlHandshake& core) {
         (void)core.on_hello({node.hello});
         (void)core.on_admission({node.join(nonce, "open")});
         (void)core.on_stored_node(StoredNode{std::nullopt});
       },
       "a stored node out of order"},
      {"resume's result after a join",
       [&](ControlHandshake& core) {
         (void)core.on_hello({node.hello});
         (void)core.on_admission({node.join(nonce, "open")});
         (void)core.on_stored(std::expected<store::ResumeOutcome, store::ControlStoreError>{});
       },
       "a resume's result out of order"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          ControlHandshake core(server, kNow, nonce);
          c.steps(core);
        },
        ::testing::ExitedWithCode(101), std::string(c.text));
  }
}

TEST_F(HandshakeTest, JoinStoresTheNodeUnderTheHashOfItsKey) {
  // Roles edge and gateway match the "gw" token, which lets this node advertise routes.
  Node node(1, "alpha", {"edge", "gateway"}, {"liveness_v1"});
  auto outcome = join(node, "gw", {"192.168.7.9/24", "10.9.0.0/16"});
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_EQ(outcome->node_id, node.id());
  EXPECT_EQ(outcome->roles, (std::vector<std::string>{"edge", "gateway"}));
  EXPECT_EQ(outcome->capabilities, (std::vector<std::string>{"liveness_v1"}));
  auto stored = fixture.store().get_node(node.id());
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  // The store keeps the normalised routes, not the ones the node sent.
  EXPECT_EQ((*stored)->advertised_routes, (std::vector<std::string>{"10.9.0.0/16", "192.168.7.0/24"}));
  EXPECT_EQ((*stored)->wireguard_public_key, commons::crypto::hex_encode(node.wireguard));
  // 64 hex characters for the 32-byte key.
  EXPECT_EQ((*stored)->wireguard_public_key.size(), 64u);
  EXPECT_EQ((*stored)->mesh_ip, outcome->mesh_ip);
}

TEST_F(HandshakeTest, JoinRefusalsReplyAsTheProtocolSays) {
  ASSERT_TRUE(join(Node(9, "other", {"edge", "gateway"}), "gw", {"172.16.0.0/16"}).has_value());
  ASSERT_TRUE(join(Node(8, "taken"), "open").has_value());
  ASSERT_TRUE(join(Node(7, "first-use"), "once").has_value());
  struct Case {
    std::string_view name;
    Node node;
    std::string token;
    std::vector<std::string> routes;
    std::string reply;
  };
  const std::string rejected = "RouteAdvertiseRejected / RouteAdvertiseRejected: ";
  // Every case uses seed 1 and so one id; the check after the loop shows none of them wrote
  // anything. An edge-only node under "gw" is a role mismatch. Per the replies, prefixes shorter
  // than /8 or longer than /30 are refused. The overlap with another node's route is only found
  // here, since the store, not the core, sees other nodes.
  Case cases[] = {
      {"unknown token", Node(1), "nope", {}, "JoinTokenInvalid / JoinTokenInvalid"},
      {"expired token", Node(1), "expired", {}, "JoinTokenExpired / JoinTokenExpired"},
      {"consumed token", Node(1), "once", {}, "JoinTokenConsumed / JoinTokenConsumed"},
      {"token bound to other roles", Node(1), "gw", {}, "JoinTokenRoleMismatch / JoinTokenRoleMismatch"},
      {"name taken", Node(1, "taken"), "open", {}, "<silent: node_name `taken` already taken>"},
      {"routes without gateway", Node(1), "open", {"10.1.0.0/16"}, rejected + "advertise_routes require gateway role"},
      {"prefix /7", Node(1, "n", {"edge", "gateway"}), "gw", {"10.0.0.0/7"},
       rejected + "prefix /7 < /8 rejected (oversized subnet — would siphon traffic; §8.9 + MI-29 防御)"},
      {"prefix /31", Node(1, "n", {"edge", "gateway"}), "gw", {"192.168.1.0/31"},
       rejected + "prefix /31 > /30 not allowed for advertise (avoid /32 single-host)"},
      {"inside the pool", Node(1, "n", {"edge", "gateway"}), "gw", {"10.0.0.128/25"},
       rejected + "10.0.0.128/25 overlaps mesh address_pool 10.0.0.0/24"},
      {"overlapping each other", Node(1, "n", {"edge", "gateway"}), "gw", {"10.1.0.0/16", "10.1.2.0/24"},
       rejected + "10.1.2.0/24 overlaps advertised route 10.1.0.0/16 from same node"},
      {"overlapping another node's", Node(1, "n", {"edge", "gateway"}), "gw", {"172.16.5.0/24"},
       rejected + "172.16.5.0/24 overlaps advertised route 172.16.0.0/16 from another node"},
      {"not a CIDR", Node(1, "n", {"edge", "gateway"}), "gw", {"10.1.0.0"}, rejected + "invalid CIDR `10.1.0.0`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = join(c.node, c.token, c.routes);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(reply_of(outcome.error()), c.reply);
  }
  EXPECT_FALSE(fixture.store().get_node(Node(1).id())->has_value()) << "nothing written by a refused join";
}

TEST_F(HandshakeTest, SignatureMustCoverExactlyTheNonceBytes) {
  Node node(1);
  wire::Join forged = node.join(nonce, "open");
  const std::string text = commons::crypto::base64url_encode(nonce);
  // The signature covers the base64url text of the nonce rather than its raw bytes, so it must not
  // verify.
  forged.challenge_signature =
      node.key.sign(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  auto outcome = run(node, {forged});
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind(), Kind::SignatureInvalid);
  // A bad signature has no wire form, so the node is closed on without a reason.
  EXPECT_FALSE(wire::control_error_to_wire(outcome.error()).has_value());

  // A key that does not decode, or a small-order one, is an invalid key whatever the signature; a
  // good key under someone else's signature is a bad signature.
  struct KeyCase {
    const char* name;
    std::function<void(wire::Bytes32&)> key;
    Kind kind;
  };
  // The first two keys are refused as keys before any signature check; the third decodes but does
  // not match the signature.
  const std::vector<KeyCase> key_cases{
      {"not a point of the curve", [](wire::Bytes32& k) { k.fill(0xff); }, Kind::InvalidPublicKey},
      {"the identity (small order)", [](wire::Bytes32& k) { k.fill(0); k[0] = 1; }, Kind::InvalidPublicKey},
      {"another node's key", [](wire::Bytes32& k) { k = Node(2).key.public_key(); }, Kind::SignatureInvalid},
  };
  for (const KeyCase& c : key_cases) {
    SCOPED_TRACE(c.name);
    wire::Join join_message = node.join(nonce, "open");
    c.key(join_message.ed25519_public_key);
    auto refused = run(node, {join_message});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), c.kind);
  }

  // A good key with a point of order 8 added decodes and is not of small order, and a signature
  // over it verifies for one hash in eight, which its holder finds by trying: still an invalid key.
  {
    wire::Bytes32 torsion{};
    const char torsion_hex[] = "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a";
    // sodium_hex2bin must turn all 64 characters into the 32 bytes and return 0.
    ASSERT_EQ(sodium_hex2bin(torsion.data(), torsion.size(), torsion_hex, 64, nullptr, nullptr, nullptr), 0);
    wire::Join mixed = node.join(nonce, "open");
    bool verifies = false;
    // Each round derives a fresh key pair, adds the fixed point to its public key and signs the
    // nonce under the sum; at most 200 seeds are tried until ed25519_verify accepts.
    for (std::uint8_t seed = 0; seed < 200 && !verifies; ++seed) {
      wire::Bytes32 secret{};
      secret.fill(seed);
      wire::Bytes32 good{};
      std::array<std::uint8_t, 64> expanded{};
      crypto_sign_seed_keypair(good.data(), expanded.data(), secret.data());
      ASSERT_EQ(crypto_core_ed25519_add(mixed.ed25519_public_key.data(), good.data(), torsion.data()), 0);
      // A libsodium secret key is the 32-byte seed followed by the public key, and signing hashes
      // that second half; writing the mixed key there makes the signature one made under the mixed
      // key.
      std::memcpy(expanded.data() + 32, mixed.ed25519_public_key.data(), 32);
      crypto_sign_detached(mixed.challenge_signature.data(), nullptr, nonce.data(), nonce.size(), expanded.data());
      verifies = commons::crypto::ed25519_verify(mixed.ed25519_public_key, nonce, mixed.challenge_signature);
    }
    // Plain verification accepts this key and signature, so the refusal below must come from the
    // key check itself.
    ASSERT_TRUE(verifies);
    auto refused = run(node, {mixed});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), Kind::InvalidPublicKey);
    // Nothing was stored under the id the mixed key would have.
    EXPECT_FALSE(fixture.store().get_node(commons::crypto::node_id_from_public_key(mixed.ed25519_public_key))->has_value());
  }

  // A heartbeat in place of join or resume is refused silently.
  auto third = run(node, {wire::Heartbeat{}});
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(reply_of(third.error()), "<silent: transport closed: expected join/resume after challenge, got heartbeat>");
}

TEST_F(HandshakeTest, ResumeMayDropGatewayButNotAddIt) {
  Node gateway(1, "gw-node", {"edge", "gateway"});
  // Joins a gateway and an edge under seeds 1 and 2; the resumes below reuse those seeds to
  // present the same ids.
  ASSERT_TRUE(join(gateway, "gw").has_value());
  Node edge(2, "edge-node");
  ASSERT_TRUE(join(edge, "open").has_value());

  Node unknown(3);
  // Seed 3 never joined, so its resume is answered as an invalid token.
  EXPECT_EQ(reply_of(run(unknown, {unknown.resume(nonce)}).error()), "JoinTokenInvalid / JoinTokenInvalid");

  // Same id as edge but now claiming gateway, which a resume may not add.
  Node edge_as_gateway(2, "edge-node", {"edge", "gateway"});
  EXPECT_EQ(reply_of(run(edge_as_gateway, {edge_as_gateway.resume(nonce)}).error()),
            "JoinTokenRoleMismatch / JoinTokenRoleMismatch");

  // Same id as the gateway node with gateway dropped; the stored roles are rewritten to edge
  // alone.
  Node gateway_dropped(1, "gw-node", {"edge"});
  auto resumed = run(gateway_dropped, {gateway_dropped.resume(nonce)});
  ASSERT_TRUE(resumed.has_value()) << resumed.error().message();
  EXPECT_EQ(resumed->roles, (std::vector<std::string>{"edge"}));
  EXPECT_EQ((*fixture.store().get_node(gateway.id()))->roles, (std::vector<std::string>{"edge"}));

  // Once the node is disabled in the store, its resume is refused.
  ASSERT_TRUE(fixture.store().disable_node(edge.id(), "test", kNow).has_value());
  EXPECT_EQ(reply_of(run(edge, {edge.resume(nonce)}).error()), "NodeDisabled / NodeDisabled");
}

TEST(HandshakeRules, RoleTransitionsAndRouteNormalisation) {
  using V = std::vector<std::string>;
  // The first argument is the roles offered and the second the stored ones: offering edge over
  // stored edge and gateway is GatewayDropped, and adding gateway or any other change is Other.
  EXPECT_EQ(classify_role_transition(V{"edge"}, V{"edge"}), RoleTransition::Same);
  EXPECT_EQ(classify_role_transition(V{"edge"}, V{"edge", "gateway"}), RoleTransition::GatewayDropped);
  EXPECT_EQ(classify_role_transition(V{"edge", "gateway"}, V{"edge"}), RoleTransition::Other);
  EXPECT_EQ(classify_role_transition(V{"control"}, V{"edge", "gateway"}), RoleTransition::Other);
  // Entries that are not CIDRs are dropped rather than refused, host bits are masked and the list
  // is sorted.
  EXPECT_EQ(normalize_advertised_routes(V{"192.168.7.9/24", "10.9.0.0/16", "junk"}),
            (V{"10.9.0.0/16", "192.168.7.0/24"}));
  // The returned names are sorted, so gateway moves after edge.
  EXPECT_EQ(*canonical_role_names(V{"gateway", "edge"}), (V{"edge", "gateway"}));
}

}  // namespace
}  // namespace trovane::mesh::control::session
