#pragma once

// What the control role's tasks hand each other: the items of a session's push queue, the items
// of the hub's event queue, why a session ended, and how a control store failure becomes a
// protocol error.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mesh/store/store_error.hpp"
#include "mesh/wire/errors.hpp"
#include "mesh/wire/messages.hpp"

namespace trovane::mesh::control {

using wire::NodeId;

inline constexpr std::size_t kPushQueueCapacity = 32;
inline constexpr std::size_t kHubEventQueueCapacity = 64;

// A control message that is built once and written as is to every session it goes to: the record
// (drivers read its epochs) and its whole frame, or why the message cannot be framed. Held through
// a shared pointer, so a broadcast to a thousand sessions shares one copy of the bytes.
template <class Message>
struct EncodedMessage {
  Message message;
  std::expected<std::string, wire::ControlEncodeError> frame;
};

template <class Message>
using SharedMessage = std::shared_ptr<const EncodedMessage<Message>>;

using SharedAclSnapshot = SharedMessage<wire::AclSnapshot>;
using SharedPeerMap = SharedMessage<wire::PeerMapSnapshot>;
using SharedDirectEndpoints = SharedMessage<wire::DirectEndpointSnapshot>;
using SharedLivenessUpdate = SharedMessage<wire::LivenessUpdate>;

// Frames the message and seals it for sharing.
SharedAclSnapshot share_message(wire::AclSnapshot message);
SharedPeerMap share_message(wire::PeerMapSnapshot message);
SharedDirectEndpoints share_message(wire::DirectEndpointSnapshot message);
SharedLivenessUpdate share_message(wire::LivenessUpdate message);

// ---- session push queue ------------------------------------------------------------------------

namespace push {
// An ACL snapshot and a peer map built together from one read of the store's epochs.
struct SnapshotPair {
  SharedAclSnapshot acl;
  SharedPeerMap peer_map;
};
struct PeerMap {
  SharedPeerMap snapshot;
};
struct Acl {
  SharedAclSnapshot snapshot;
};
// Boxed: by value it would be the largest item by far, and each slot of every session's queue is as
// large as the largest item. A ticket goes out once per session and renewal.
struct RelayTicket {
  RelayTicket(wire::RelayTicket t) : ticket(std::make_shared<const wire::RelayTicket>(std::move(t))) {}
  std::shared_ptr<const wire::RelayTicket> ticket;
};
struct ErrorNotice {
  wire::Error error;
};
struct DirectEndpoints {
  SharedDirectEndpoints snapshot;
};
// Boxed as well: by value it would be the largest item left, for a message most sessions never get.
struct DiscoCallMeMaybe {
  DiscoCallMeMaybe(wire::DirectDiscoCallMeMaybe m)
      : message(std::make_shared<const wire::DirectDiscoCallMeMaybe>(std::move(m))) {}
  std::shared_ptr<const wire::DirectDiscoCallMeMaybe> message;
};
struct Liveness {
  SharedLivenessUpdate update;
};
struct Close {};
}  // namespace push

using SessionPush = std::variant<push::SnapshotPair, push::PeerMap, push::Acl, push::RelayTicket, push::ErrorNotice,
                                 push::DirectEndpoints, push::DiscoCallMeMaybe, push::Liveness, push::Close>;

// ---- hub event queue ---------------------------------------------------------------------------

namespace hub_event {
struct RouteAdvertise {
  std::vector<std::string> routes;
};
struct ReportDirectEndpoints {
  std::vector<wire::ReportedDirectCandidate> candidates;
};
struct Heartbeat {};
struct PathSummary {
  std::vector<wire::HeartbeatPathEntry> entries;
};
struct DiscoForward {
  wire::DirectDiscoCallMeMaybe message;
};
struct SessionClosed {
  std::uint8_t reason = 0;  // SessionEndReason::code()
};
}  // namespace hub_event

using HubEventBody = std::variant<hub_event::RouteAdvertise, hub_event::ReportDirectEndpoints, hub_event::Heartbeat,
                                  hub_event::PathSummary, hub_event::DiscoForward, hub_event::SessionClosed>;

// What a session reports to the hub event loop, stamped with the session that queued it.
struct HubEvent {
  NodeId node_id;
  std::uint64_t session_id = 0;
  HubEventBody body;
};

// ---- session end -------------------------------------------------------------------------------

class SessionEndReason {
 public:
  // The kind number travels in SessionClosed.
  enum class Kind : std::uint8_t { Leave = 0, HeartbeatTimeout = 1, PeerClosed = 2, Shutdown = 3, WireError = 4 };

  static SessionEndReason leave() { return SessionEndReason(Kind::Leave); }
  static SessionEndReason heartbeat_timeout() { return SessionEndReason(Kind::HeartbeatTimeout); }
  static SessionEndReason peer_closed(std::string reader_text);
  static SessionEndReason shutdown() { return SessionEndReason(Kind::Shutdown); }
  static SessionEndReason wire_error(wire::ControlError error);

  Kind kind() const { return kind_; }
  std::uint8_t code() const { return static_cast<std::uint8_t>(kind_); }
  // PeerClosed: the reader's failure text.
  const std::string& text() const;
  // WireError: the error.
  const std::optional<wire::ControlError>& error() const;

  // The variant name, with PeerClosed's text quoted and WireError's error in its debug form, each in
  // parentheses: Leave, PeerClosed("tls io closed: early eof"), WireError(ControlBusy).
  std::string debug() const;

  friend bool operator==(const SessionEndReason& a, const SessionEndReason& b);

 private:
  struct Detail {
    std::string text;
    std::optional<wire::ControlError> error;
  };
  explicit SessionEndReason(Kind kind) : kind_(kind) {}
  Kind kind_;
  // Boxed and shared, never changed once made: a reason is held in several coroutine frames of
  // every live session (the loop's end, its result, the session's), each as large as the reason.
  std::shared_ptr<const Detail> detail_;
};

// ---- store failures ----------------------------------------------------------------------------

// How a control store failure reaches the protocol, decided by the failure's kind: the failures a
// node can act on keep their own code, stale roles and a mesh whose answers no longer fit in a
// frame become a retryable ControlBusy, a taken name
// stays local, and everything else ends the session as "store error: {}" without telling the node
// why.
wire::ControlError store_error_to_control_error(const store::ControlStoreError& error);

}  // namespace trovane::mesh::control
