/*
 * Defines how the control role's shared records are built and read. Each message is framed once
 * into an immutable shared record. A session's end reason keeps its optional text or error in a
 * shared detail that is read through accessors. Each control store failure kind is mapped to the
 * protocol error the node is given.
 */
#include "mesh/control/records.hpp"

#include <fmt/format.h>

#include "commons/text.hpp"
#include "mesh/wire/frame.hpp"

namespace trovane::mesh::control {
namespace {

// The encode result, a frame or an encode error, is kept next to the record, so a framing failure
// surfaces when a session tries to write it.
template <class Message>
SharedMessage<Message> share(Message message) {
  // The frame writer takes the envelope; the record moves in and back out, so nothing is copied.
  wire::ControlMessage envelope{std::move(message)};
  auto frame = wire::encode_control_frame(envelope);
  return std::make_shared<const EncodedMessage<Message>>(
      EncodedMessage<Message>{std::get<Message>(std::move(envelope.body)), std::move(frame)});
}

}  // namespace

// One overload per message type, each delegating to share.
SharedAclSnapshot share_message(wire::AclSnapshot message) { return share(std::move(message)); }
SharedPeerMap share_message(wire::PeerMapSnapshot message) { return share(std::move(message)); }
SharedDirectEndpoints share_message(wire::DirectEndpointSnapshot message) { return share(std::move(message)); }
SharedLivenessUpdate share_message(wire::LivenessUpdate message) { return share(std::move(message)); }

// PeerClosed carries only the reader's text; its error stays empty.
SessionEndReason SessionEndReason::peer_closed(std::string reader_text) {
  SessionEndReason r(Kind::PeerClosed);
  r.detail_ = std::make_shared<const Detail>(Detail{std::move(reader_text), std::nullopt});
  return r;
}

// WireError carries only the error; its text stays empty.
SessionEndReason SessionEndReason::wire_error(wire::ControlError error) {
  SessionEndReason r(Kind::WireError);
  r.detail_ = std::make_shared<const Detail>(Detail{{}, std::move(error)});
  return r;
}

// Kinds made without detail return this static empty string, so the reference stays valid.
const std::string& SessionEndReason::text() const {
  static const std::string none;
  return detail_ ? detail_->text : none;
}

const std::optional<wire::ControlError>& SessionEndReason::error() const {
  static const std::optional<wire::ControlError> none;
  return detail_ ? detail_->error : none;
}

// Compares through the accessors, so two detail-less reasons of the same kind are equal and a
// shared detail is never needed for equality.
bool operator==(const SessionEndReason& a, const SessionEndReason& b) {
  return a.kind_ == b.kind_ && a.text() == b.text() && a.error() == b.error();
}

std::string SessionEndReason::debug() const {
  switch (kind_) {
    case Kind::Leave: return "Leave";
    case Kind::HeartbeatTimeout: return "HeartbeatTimeout";
    // The reader's text is passed through commons::debug_quote before being placed in the
    // parentheses.
    case Kind::PeerClosed: return fmt::format("PeerClosed({})", commons::debug_quote(text()));
    case Kind::Shutdown: return "Shutdown";
    case Kind::WireError: return fmt::format("WireError({})", error() ? error()->debug() : std::string());
  }
  // Reached only for a kind value outside the enumerators.
  return {};
}

wire::ControlError store_error_to_control_error(const store::ControlStoreError& error) {
  using S = store::ControlStoreError::Kind;
  using C = wire::ControlError::Kind;
  using wire::ControlError;
  switch (error.kind) {
    case S::JoinTokenInvalid:
    // An unknown node is reported the same way as an invalid join token.
    case S::NodeNotFound: return ControlError(C::JoinTokenInvalid);
    case S::JoinTokenExpired: return ControlError(C::JoinTokenExpired);
    case S::JoinTokenConsumed: return ControlError(C::JoinTokenConsumed);
    case S::JoinTokenRoleMismatch: return ControlError(C::JoinTokenRoleMismatch);
    case S::NodeDisabled: return ControlError(C::NodeDisabled);
    case S::ControlIdentityChanged: return ControlError(C::ControlIdentityChanged);
    case S::StateSchemaMismatch: return ControlError(C::StateSchemaMismatch);
    // Falls through, so stale roles also become ControlBusy.
    case S::StaleRoles:
    // The mesh has no room for the node's answer until nodes are removed; the node may try again.
    case S::PeerMapTooLarge: return ControlError(C::ControlBusy);
    case S::RouteAdvertiseRejected: return ControlError::route_advertise_rejected(error.text);
    case S::NodeNameTaken: return ControlError::node_name_taken(error.text);
    // Every other store failure closes the transport, and the store's message goes only into the
    // local text.
    default: return ControlError::transport_closed("store error: " + error.message());
  }
}

}  // namespace trovane::mesh::control
