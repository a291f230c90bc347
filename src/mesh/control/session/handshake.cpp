#include "mesh/control/session/handshake.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "commons/crypto/ed25519.hpp"
#include "commons/crypto/hex.hpp"
#include "commons/crypto/node_id.hpp"
#include "commons/crypto/secure.hpp"
#include "commons/exit_status.hpp"
#include "mesh/control/records.hpp"
#include "mesh/control/snapshots.hpp"
#include "mesh/identity/node_identity.hpp"
#include "runtime/clock.hpp"

// g++ 12 pairs the coroutine frame's own operator delete with the global operator new and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace trovane::mesh::control::session {

namespace asio = boost::asio;
using Kind = ControlError::Kind;

namespace {

std::unexpected<ControlError> fail(Kind kind) { return std::unexpected(ControlError(kind)); }

std::string tag_of(const wire::ControlMessage& message) {
  return std::string(wire::control_message_tag_text(message.body.index()));
}

// A stored key must decode and the signature must cover the nonce's raw bytes. The verification
// runs first: it decodes the key itself and never accepts a key that does not decode (nor a
// small-order one), so the separate check of the key, which costs half a verification, runs only
// to name the failure.
std::expected<void, ControlError> check_signed_nonce(const wire::Bytes32& key, const std::vector<std::uint8_t>& nonce,
                                                     const wire::Bytes64& signature) {
  if (commons::crypto::ed25519_verify(key, nonce, signature)) return {};
  if (!commons::crypto::ed25519_public_key_valid(key)) return fail(Kind::InvalidPublicKey);
  return fail(Kind::SignatureInvalid);
}

}  // namespace

// ---- the core ---------------------------------------------------------------------------------

ControlHandshake::ControlHandshake(const ControlServer& server, std::uint64_t now, std::vector<std::uint8_t> nonce)
    : server_(server), now_(now), nonce_(std::move(nonce)) {}

void ControlHandshake::enter(Step step, const char* what) {
  if (step_ != step) commons::invariant_failure(fmt::format("control handshake fed {} out of order", what));
  step_ = Step::Ended;
}

std::expected<wire::Challenge, ControlError> ControlHandshake::on_hello(const wire::ControlMessage& message) {
  enter(Step::Hello, "a hello");
  const auto* hello = std::get_if<wire::Hello>(&message.body);
  if (!hello) return std::unexpected(ControlError::transport_closed("expected hello, got " + tag_of(message)));
  if (auto roles = canonical_role_names(hello->roles); !roles) return std::unexpected(roles.error());
  if (!store::is_dns_safe_label(hello->node_name)) {
    return std::unexpected(ControlError::transport_closed("invalid node_name: " + hello->node_name));
  }
  hello_ = *hello;
  capabilities_ = wire::negotiate_capabilities(hello->capabilities);
  step_ = Step::Admission;
  return wire::Challenge{nonce_, server_.identity->node_id(), server_.identity->ed25519_public_key(),
                         static_cast<std::int64_t>(now_), capabilities_};
}

std::expected<AdmissionStep, ControlError> ControlHandshake::on_admission(const wire::ControlMessage& message) {
  enter(Step::Admission, "an admission message");
  if (const auto* join = std::get_if<wire::Join>(&message.body)) {
    auto write = check_join(*join);
    if (!write) return std::unexpected(std::move(write).error());
    node_id_ = write->node_id;
    step_ = Step::JoinStored;
    return AdmissionStep{std::move(*write)};
  }
  if (const auto* resume = std::get_if<wire::Resume>(&message.body)) {
    resume_ = *resume;
    step_ = Step::StoredNode;
    return AdmissionStep{NodeLookup{resume->node_id}};
  }
  return std::unexpected(
      ControlError::transport_closed("expected join/resume after challenge, got " + tag_of(message)));
}

std::expected<StoreWrite, ControlError> ControlHandshake::check_join(const wire::Join& join) {
  const wire::NodeId node_id = commons::crypto::node_id_from_public_key(join.ed25519_public_key);
  // Verification does not refuse a key with a small-order point added to it: a signature over such
  // a key verifies for one hash in eight, which its holder finds by trying. A new key is checked
  // whole before its signature and before it is stored; a resume's key was checked when its node
  // joined.
  if (!commons::crypto::ed25519_public_key_valid(join.ed25519_public_key)) return fail(Kind::InvalidPublicKey);
  if (!commons::crypto::ed25519_verify(join.ed25519_public_key, nonce_, join.challenge_signature)) {
    return fail(Kind::SignatureInvalid);
  }
  const wire::Bytes32 token_hash = store::hash_join_token(join.join_token);
  auto roles = canonical_role_names(hello_.roles);
  if (!roles) return std::unexpected(roles.error());
  if (auto ok = require_gateway_for_routes(*roles, !join.advertise_routes.empty()); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = validate_advertised_routes(join.advertise_routes, server_.address_pool); !ok) {
    return std::unexpected(ok.error());
  }
  return StoreWrite{
      node_id,
      FirstJoinWrite{token_hash, now_, server_.static_join_tokens, server_.address_pool,
                     store::FirstJoinRequest{commons::crypto::hex_encode(join.wireguard_public_key), hello_.node_name,
                                             *roles, capabilities_, normalize_advertised_routes(join.advertise_routes),
                                             join.ed25519_public_key}}};
}

std::expected<StoreWrite, ControlError> ControlHandshake::on_stored_node(
    const std::expected<std::optional<store::NodeRecord>, store::ControlStoreError>& stored) {
  enter(Step::StoredNode, "a stored node");
  if (!stored) return std::unexpected(store_error_to_control_error(stored.error()));
  if (!*stored) return fail(Kind::JoinTokenInvalid);
  const store::NodeRecord& record = **stored;
  if (auto ok = check_signed_nonce(record.ed25519_public_key, nonce_, resume_.challenge_signature); !ok) {
    return std::unexpected(ok.error());
  }
  auto requested = canonical_role_names(hello_.roles);
  if (!requested) return std::unexpected(requested.error());
  auto stored_roles = canonical_role_names(record.roles);
  if (!stored_roles) return std::unexpected(stored_roles.error());
  const RoleTransition transition = classify_role_transition(*requested, *stored_roles);
  if (transition == RoleTransition::Other) return fail(Kind::JoinTokenRoleMismatch);
  store::ResumeUpdate update{commons::crypto::hex_encode(resume_.wireguard_public_key), capabilities_, std::nullopt,
                             now_};
  if (transition == RoleTransition::GatewayDropped) update.role_transition = store::RoleTransition{*stored_roles, *requested};
  node_id_ = resume_.node_id;
  step_ = Step::ResumeStored;
  return StoreWrite{resume_.node_id, std::move(update)};
}

template <class Stored>
std::expected<HandshakeOutcome, ControlError> ControlHandshake::admitted(
    const std::expected<Stored, store::ControlStoreError>& stored) const {
  if (!stored) return std::unexpected(store_error_to_control_error(stored.error()));
  return HandshakeOutcome{node_id_, capabilities_, stored->node.roles, stored->node.mesh_ip, stored->epochs};
}

std::expected<HandshakeOutcome, ControlError> ControlHandshake::on_stored(
    const std::expected<store::FirstJoinOutcome, store::ControlStoreError>& stored) {
  enter(Step::JoinStored, "a first join's result");
  return admitted(stored);
}

std::expected<HandshakeOutcome, ControlError> ControlHandshake::on_stored(
    const std::expected<store::ResumeOutcome, store::ControlStoreError>& stored) {
  enter(Step::ResumeStored, "a resume's result");
  return admitted(stored);
}

// ---- with the store -----------------------------------------------------------------------------

asio::awaitable<std::expected<HandshakeOutcome, ControlError>> admit_with_store(ControlHandshake& core,
                                                                                store::ControlStore& store,
                                                                                const wire::ControlMessage& message) {
  auto step = core.on_admission(message);
  if (!step) co_return std::unexpected(std::move(step).error());
  std::expected<StoreWrite, ControlError> write = std::unexpected(ControlError(Kind::TransportClosed));
  if (const auto* lookup = std::get_if<NodeLookup>(&*step)) {
    write = core.on_stored_node(store.get_node(lookup->node_id));
    if (!write) co_return std::unexpected(std::move(write).error());
  } else {
    write = std::get<StoreWrite>(std::move(*step));
  }
  // The write lives in this frame while it is awaited: the first join reads its token map by
  // reference.
  if (const auto* join = std::get_if<FirstJoinWrite>(&write->write)) {
    auto op = store.async_first_join(join->token_hash, write->node_id, join->now, *join->static_join_tokens,
                                     join->address_pool, join->request, store::UsageList::Omitted);
    auto stored = co_await std::move(op);
    co_return core.on_stored(stored);
  }
  auto op = store.async_apply_resume_update(write->node_id, std::get<store::ResumeUpdate>(write->write));
  auto stored = co_await std::move(op);
  co_return core.on_stored(stored);
}

// ---- on a stream ------------------------------------------------------------------------------

asio::awaitable<std::expected<HandshakeOutcome, ControlError>> protocol_handshake(
    transport::TlsStream& stream, transport::ControlFrameReader& reader, ControlHub& hub, std::uint64_t now) {
  const ControlServer& server = *hub.server;
  std::vector<std::uint8_t> nonce(32);
  commons::crypto::random_bytes(nonce);
  ControlHandshake core(server, now, std::move(nonce));
  runtime::Clock& clock = server.clock ? *server.clock : *runtime::system_clock();

  auto run = [&]() -> asio::awaitable<std::expected<HandshakeOutcome, ControlError>> {
    auto hello = co_await reader.next();
    if (!hello) co_return std::unexpected(hello.error());
    auto challenge = core.on_hello(*hello);
    if (!challenge) co_return std::unexpected(challenge.error());
    // Messages are named: g++ 12 mishandles a temporary that lives across a co_await.
    const wire::ControlMessage challenge_message{std::move(*challenge)};
    if (auto sent = co_await transport::write_control_frame(stream, challenge_message, clock); !sent) {
      co_return std::unexpected(sent.error());
    }
    auto admission = co_await reader.next();
    if (!admission) co_return std::unexpected(admission.error());
    auto admit = admit_with_store(core, *server.store, *admission);
    auto outcome = co_await std::move(admit);
    if (!outcome) co_return std::unexpected(std::move(outcome).error());
    // The join result around a pair shared with the joins around it. The pair is awaited without
    // a thread (a build runs on the blocking pool); the result around it is small to frame: its
    // peer map is written from the pair's own frame.
    auto fresh = async_fresh_snapshot_pair(hub, outcome->node_id, outcome->epochs);
    auto pair = co_await std::move(fresh);
    if (!pair) co_return std::unexpected(std::move(pair).error());
    auto framed = join_result_frame(server, outcome->node_id, wire::Ipv4Address{outcome->mesh_ip}, *pair);
    if (!framed) co_return std::unexpected(ControlError::wire_encode(std::move(framed).error()));
    const wire::SplicedFrame& result = framed->frame;
    const std::array<std::string_view, 3> pieces{result.head, result.shared, result.tail};
    // The session's first frames follow at once: the result's last record waits for them and goes
    // to the socket in the same send.
    stream.set_more_writes_follow(true);
    auto write = transport::write_frame_pieces(stream, pieces, clock);
    auto sent = co_await std::move(write);
    stream.set_more_writes_follow(false);
    if (!sent) co_return std::unexpected(sent.error());
    co_return std::move(*outcome);
  };
  auto outcome = co_await run();
  if (!outcome) {
    if (auto notice = wire::control_error_to_wire(outcome.error())) {
      const wire::ControlMessage notice_message{std::move(*notice)};
      (void)co_await transport::write_control_frame(stream, notice_message, clock);
    }
  }
  co_return outcome;
}

}  // namespace trovane::mesh::control::session
